#include "app/process_entry.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/cli_options.h"
#include "output/error_codes.h"
#include "output/json_writer.h"

namespace orvo {
namespace {

[[noreturn]] void endProcess(ExitStatus status) {
  // No static destructor and no thread's destructor may run: other threads
  // (a progress poller, a result collector, decoders) can still be working,
  // and nothing is buffered, so ending at once loses nothing.
  std::_Exit(static_cast<int>(status));
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A closed descriptor 0 or 2 gets /dev/null, so that no file opened later
// becomes standard input or standard error. A closed standard output means
// nobody reads us: end at once.
void setUpStandardStreams() {
  if (!isOpen(STDOUT_FILENO)) endProcess(ExitStatus::kFailure);
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (isOpen(fd)) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Waits for SIGINT and SIGTERM on its own thread and ends the run with one
// final error record. While the model is being prepared the failure is the
// model's; otherwise it is the transcription's.
void watchTerminationSignals(JsonLineWriter* out, std::function<void()> stopInstallations) {
  const sigset_t set = terminationSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const std::string stage = out->lastStage();
    const bool preparingModel =
        stage == "preparing" || stage == "downloading_model";
    const std::string reason = "收到终止信号（" + signalName(sig) + "），已停止";
    const bool written =
        preparingModel
            ? out->emitFinalError(errors::kAssetInstallFailed,
                                  std::string(errors::kAssetInstallFailedPrefix) + reason)
            : out->emitFinalError(errors::kTranscriptionFailed,
                                  std::string(errors::kTranscriptionFailedPrefix) + reason);
    // When the run's final record is already out, the main thread is about
    // to end the process with the status that record stands for.
    if (!written) continue;
    if (preparingModel && stopInstallations) {
      // Let the installation remove its temporary folder and lock files;
      // the main thread then ends the process with the failure that the
      // record above already stands for. Wait for that a short while only.
      stopInstallations();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    endProcess(ExitStatus::kFailure);
  }
}

// Ends the run as soon as nobody reads standard output any more (the
// reading end of a pipe or socket closed, a terminal hung up), also while
// the tool has nothing to write for a long time.
void watchStandardOutput() {
  for (;;) {
    struct pollfd p {};
    p.fd = STDOUT_FILENO;
    p.events = 0;  // POLLERR, POLLHUP and POLLNVAL are always reported
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      endProcess(ExitStatus::kFailure);
    }
    if (n < 0) return;
  }
}

}  // namespace

void runProcess(int argc, char** argv,
                const std::function<OwnedServices()>& makeServices) {
  setUpStandardStreams();
  ::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG instead of killing us.
  ::signal(SIGXFSZ, SIG_IGN);

  // Block the termination signals in every thread (threads inherit the
  // mask) and take them in one place.
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Never destroyed: threads may use them until the process ends.
  auto* sink = new FdLineSink(STDOUT_FILENO, [] { endProcess(ExitStatus::kFailure); });
  auto* out = new JsonLineWriter(sink);
  auto* owned = new OwnedServices(makeServices());
  std::thread(watchTerminationSignals, out, owned->stopInstallations).detach();
  std::thread(watchStandardOutput).detach();
  const Services services{*owned->platform, *owned->engine, *owned->media};
  const ExitStatus status =
      OrvoSpeechTranscriberApp::main(argumentVector(argc, argv), services, *out);
  // A run whose final record is an error has failed, also when that record
  // came from the signal thread while the command was finishing.
  endProcess(status == ExitStatus::kSuccess && out->endedWithError()
                 ? ExitStatus::kFailure
                 : status);
}

}  // namespace orvo
