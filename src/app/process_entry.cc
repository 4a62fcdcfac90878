#include "app/process_entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVO_UNDER_SANITIZER 1
extern "C" void __sanitizer_set_report_fd(void* fd);
#endif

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

// How long a process that must end may take in all, from the signal (or
// the failure) to its end: the watchdog ends it at kHardDeadline whatever
// the other threads do.
constexpr std::chrono::milliseconds kSoftDeadline{900};
constexpr std::chrono::milliseconds kHardDeadline{950};
// How long a signal that comes before any record waits for the run's first
// record (the steps before it are local and short), so that the error
// follows the record it belongs after.
constexpr std::chrono::milliseconds kFirstRecordWait{500};
// How long the final record may wait for a line being written.
constexpr std::chrono::milliseconds kLineWait{100};

using Clock = std::chrono::steady_clock;

// Set once the writer exists; read by the last-resort hooks.
std::atomic<JsonLineWriter*> gWriter{nullptr};

// The services' way to stop an installation, once they exist.
class InstallationStopper {
 public:
  void set(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = std::move(stop);
  }
  std::function<void()> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> stop_;
};

InstallationStopper& installationStopper() {
  static auto* s = new InstallationStopper;  // never destroyed
  return *s;
}

// Ends the process with status 1 at a given time, whatever the thread that
// armed it is doing by then. Started before it is needed, so that arming it
// never fails.
class Watchdog {
 public:
  void start() { std::thread(&Watchdog::run, this).detach(); }
  void arm(Clock::time_point due) {
    std::lock_guard<std::mutex> lock(mu_);
    if (due_ && *due_ <= due) return;
    due_ = due;
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!due_) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() >= *due_) endProcess(ExitStatus::kFailure);
      cv_.wait_until(lock, *due_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_;
};

Watchdog& watchdog() {
  static auto* w = new Watchdog;  // never destroyed: it outlives main
  return *w;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

bool isPreparingModel(const std::string& stage) {
  return stage == "preparing" || stage == "downloading_model";
}

// Ends a run that cannot go on with one final error record (when none has
// gone out and one can be written without waiting for the reader) and
// status 1, by `deadline` at the latest. While the model is being prepared
// the failure is the model's; otherwise it is the transcription's.
// `stopInstallations`, when set, lets an installation in progress remove
// its temporary folder and lock files before the end.
[[noreturn]] void endRunWithFailure(JsonLineWriter* out, const std::string& reason,
                                    Clock::time_point deadline,
                                    const std::function<void()>& stopInstallations) {
  std::string stage;
  const bool written = out->tryEmitFinalError(
      [&reason](const std::string& lastStage) {
        return isPreparingModel(lastStage)
                   ? errorRecord(errors::kAssetInstallFailed,
                                 std::string(errors::kAssetInstallFailedPrefix) + reason)
                   : errorRecord(errors::kTranscriptionFailed,
                                 std::string(errors::kTranscriptionFailedPrefix) + reason);
      },
      kLineWait, &stage);
  const bool preparingModel = isPreparingModel(stage);
  if (!written && !out->endedWithError()) {
    // The run's own final record, a done record, went out first: the main
    // thread is ending the process with the status it stands for.
    std::this_thread::sleep_until(deadline);
    endProcess(ExitStatus::kSuccess);
  }
  if (written && preparingModel && stopInstallations) {
    // The main thread ends the process once the installation has cleaned
    // up, with the failure the record above stands for.
    stopInstallations();
    std::this_thread::sleep_until(deadline);
  }
  endProcess(ExitStatus::kFailure);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for the termination signals on its own thread and ends the run.
void watchTerminationSignals(JsonLineWriter* out) {
  const sigset_t set = terminationSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const Clock::time_point signalled = Clock::now();
    watchdog().arm(signalled + kHardDeadline);
    // Before any record the run is still choosing its input and locale;
    // its first record (a check record, an error of those steps, or the
    // preparing record) is due at once, and the signal's error must follow
    // it to make sense.
    out->awaitFirstRecord(signalled + kFirstRecordWait);
    endRunWithFailure(out, "收到终止信号（" + signalName(sig) + "），已停止",
                      signalled + kSoftDeadline, installationStopper().get());
  }
}

// Last resort for a library that ends the process itself (PocketSphinx
// calls exit() when an allocation fails) or an exception that nothing
// caught (std::bad_alloc on a worker thread): the run still ends with its
// final record and status 1.
void onLibraryExit(int status, void* /*arg*/) {
  JsonLineWriter* out = gWriter.load();
  if (out == nullptr) endProcess(ExitStatus::kFailure);
  const Clock::time_point now = Clock::now();
  watchdog().arm(now + kHardDeadline);
  endRunWithFailure(out,
                    "识别库意外中止（退出状态 " + std::to_string(status & 0xff) +
                        "），多半是内存不足",
                    now + kSoftDeadline, nullptr);
}

[[noreturn]] void onTerminate() {
  JsonLineWriter* out = gWriter.load();
  if (out == nullptr) endProcess(ExitStatus::kFailure);
  const Clock::time_point now = Clock::now();
  watchdog().arm(now + kHardDeadline);
  std::string reason = "内部错误";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      reason = "内存不足";
    } catch (const std::exception& ex) {
      reason = std::string("内部错误（") + ex.what() + "）";
    } catch (...) {
    }
  }
  endRunWithFailure(out, reason, now + kSoftDeadline, nullptr);
}

// Libraries may write to standard error where no callback reaches them
// (PocketSphinx prints a failed allocation before it exits). Nothing of
// ours goes there, so it becomes /dev/null; a sanitizer's report keeps the
// original descriptor.
void silenceStandardError() {
#if defined(ORVO_UNDER_SANITIZER)
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  if (original >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(original)));
  }
#endif
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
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

namespace {

// Threads get explicit stacks: the default is RLIMIT_STACK, which a caller
// may have set to a few kilobytes (ulimit -s 32), and the main thread's own
// stack is that limit. The command runs on a thread of its own.
constexpr std::size_t kThreadStackBytes = std::size_t{4} << 20;
constexpr std::size_t kCommandStackBytes = std::size_t{8} << 20;

void setUpThreads() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  // Under an address-space limit every malloc arena a thread opens reserves
  // 64 MiB of it: a few shared arenas leave that space to the decoders.
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    ::mallopt(M_ARENA_MAX, 2);
  }
}

struct CommandRun {
  const std::vector<std::string>* argv;
  const Services* services;
  JsonLineWriter* out;
  ExitStatus status = ExitStatus::kFailure;
};

void* runCommand(void* arg) {
  auto* run = static_cast<CommandRun*>(arg);
  run->status = OrvoSpeechTranscriberApp::main(*run->argv, *run->services, *run->out);
  return nullptr;
}

// Runs the command on a thread with a stack of kCommandStackBytes (on the
// calling thread when none can be started).
ExitStatus runCommandOnItsThread(CommandRun& run) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    started = ::pthread_attr_setstacksize(&attr, kCommandStackBytes) == 0 &&
              ::pthread_create(&thread, &attr, runCommand, &run) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (started) {
    ::pthread_join(thread, nullptr);
  } else {
    runCommand(&run);
  }
  return run.status;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runProcess(int argc, char** argv,
                const std::function<OwnedServices()>& makeServices) {
  // Every thread inherits the mask; the signals are taken in one place.
  // (The binaries block them before main already; this keeps the rule for
  // any other caller.)
  blockTerminationSignals();
  setUpStandardStreams();
  ::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG instead of killing us.
  ::signal(SIGXFSZ, SIG_IGN);
  setUpThreads();
  watchdog().start();

  // Never destroyed: threads may use them until the process ends.
  auto* sink = new FdLineSink(STDOUT_FILENO, [] { endProcess(ExitStatus::kFailure); });
  auto* out = new JsonLineWriter(sink);
  std::thread(watchTerminationSignals, out).detach();
  auto* owned = new OwnedServices(makeServices());
  silenceStandardError();
  gWriter.store(out);
  std::set_terminate(onTerminate);
  ::on_exit(onLibraryExit, nullptr);
  // From here on a signal may also stop an installation.
  installationStopper().set(owned->stopInstallations);
  std::thread(watchStandardOutput).detach();
  const Services services{*owned->platform, *owned->engine, *owned->media};
  const std::vector<std::string> args = argumentVector(argc, argv);
  CommandRun run{&args, &services, out};
  const ExitStatus status = runCommandOnItsThread(run);
  // A run whose final record is an error has failed, also when that record
  // came from the signal thread while the command was finishing.
  endProcess(status == ExitStatus::kSuccess && out->endedWithError()
                 ? ExitStatus::kFailure
                 : status);
}

}  // namespace orvo
