#include "platform/linux/vosk/vosk_recognizer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <utility>

#include "platform/linux/sphinx/chunked_analyzer.h"
#include "platform/linux/sphinx/trial_process.h"
#include "platform/linux/sphinx/worker_budget.h"
#include "platform/linux/vosk/recognizer_host.h"

namespace orvo::vosk {
namespace {

// After the prefix: which model (its description, else the locale), then
// why.
Status loadFailure(const Locale& locale, const VoskModelFiles& files, const Status& why) {
  const std::string& which = files.description.empty() ? locale.identifier : files.description;
  return Status::Error(std::string(kVoskLoadFailed) + which + "：" + why.description());
}

class VoskAnalyzer final : public sphinx::ChunkedAnalyzer {
 public:
  VoskAnalyzer(ModuleList modules, VoskModelResolver resolveModel,
               VoskAnalyzerOptions options)
      : ChunkedAnalyzer(std::move(modules)),
        resolveModel_(std::move(resolveModel)),
        options_(std::move(options)) {}

 private:
  StatusOr<sphinx::ChunkedDecoding> prepare(const Locale& locale) override {
    StatusOr<VoskModelFiles> resolved = resolveModel_(locale);
    if (!resolved.ok()) return resolved.status();
    const VoskModelFiles files = std::move(resolved).value();
    if (files.sampleRate <= 0) return loadFailure(locale, files, Status::Error("采样率无效"));
    Status present = checkVoskModelFiles(files);
    if (!present.ok()) return loadFailure(locale, files, present);

    // The host loads the library and the model while the first chunk is
    // read; the first worker waits for it.
    StatusOr<std::unique_ptr<RecognizerHost>> started = RecognizerHost::start(
        files, options_.libraryPaths, options_.decoder);
    if (!started.ok()) return started.status();
    std::shared_ptr<RecognizerHost> host = std::move(started).value();

    sphinx::ChunkedDecoding decoding;
    decoding.sampleRate = files.sampleRate;
    decoding.chunking = options_.chunking;
    // After the audio is opened: the file limit counts its descriptors.
    decoding.workers = [this, files] {
      return options_.workers > 0 ? options_.workers : machineWorkers(files);
    };
    decoding.makeDecoder =
        [host, locale, files]() -> StatusOr<std::unique_ptr<sphinx::ChunkDecoder>> {
      Status loaded = host->ready();
      if (!loaded.ok()) return loadFailure(locale, files, loaded);
      return std::unique_ptr<sphinx::ChunkDecoder>(new HostedChunkDecoder(host));
    };
    return decoding;
  }

  int machineWorkers(const VoskModelFiles& files) const {
    sphinx::WorkerBudget budget;
    budget.usableCpus = sphinx::usableCpuCount();
    // Each recognizer runs in a process of its own, and RLIMIT_AS and
    // RLIMIT_DATA hold for each process alone: they bound no number of
    // decoding processes (whether one of them fits is checked where the
    // model loads, roomForVoskModel()), while the machine's memory
    // (MemAvailable, the cgroup's limit) is what all of them share.
    budget.availableMemory = sphinx::availableSystemMemoryBytes();
    budget.bytesPerDecoder =
        estimateRecognizerBytes(files, options_.chunking.maxChunkSeconds);
    budget.requested =
        sphinx::parseWorkerRequest(std::getenv(sphinx::kDecoderThreadsVariable));
    return std::min(sphinx::workerCount(budget), workersTheFileLimitHolds());
  }

  // A chunk in decoding holds two descriptors of this process for a
  // moment (the socket pair to its process) and one while it decodes: the
  // workers are as many as RLIMIT_NOFILE leaves pairs for above the
  // descriptors open now and a few for the rest of the run (at least one:
  // its failure then names the limit).
  static int workersTheFileLimitHolds() {
    constexpr long kSpareDescriptors = 4;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return std::numeric_limits<int>::max();
    }
    long open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++open;
    }
    const long left = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - open -
                      kSpareDescriptors;
    return static_cast<int>(std::clamp<long>(left / 2, 1, std::numeric_limits<int>::max()));
  }

  VoskModelResolver resolveModel_;
  VoskAnalyzerOptions options_;
};

// The trial of the model in the child: the library loads it, and a
// recognizer decodes a second of audio.
Status trialLoad(const VoskModelFiles& files, const std::vector<std::string>& libraryPaths) {
  // Whatever the library might still print on its way down goes nowhere.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
  // A library that never returns ends the trial (SIGALRM's default).
  ::signal(SIGALRM, SIG_DFL);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  Status status = roomForVoskModel(files);
  if (status.ok()) {
    ::alarm(kLoadWatchdogSeconds);
    StatusOr<const VoskLibrary*> library = loadVoskLibrary(
        libraryPaths.empty() ? defaultVoskLibraryPaths() : libraryPaths);
    if (!library.ok()) {
      status = library.status();
    } else {
      StatusOr<std::shared_ptr<VoskModelHandle>> model =
          VoskModelHandle::load(*library.value(), files);
      if (!model.ok()) {
        status = model.status();
      } else {
        VoskChunkDecoder decoder(model.value(), VoskDecoderSettings{});
        const std::atomic<bool> never{false};
        status = decoder.decode(sphinx::probeAudio(files.sampleRate), [](sphinx::Utterance) {}, never);
      }
    }
  }
  if (status.ok()) return status;
  return Status::Error(std::string(kVoskLoadFailed) + status.description());
}

}  // namespace

sphinx::ChunkingOptions defaultVoskChunking() {
  // Word error rates on the development set (its three subsets each joined
  // into one stream, 65 minutes in all), by chunk length:
  //   3 to 6 s 0.097, 4 to 8 s 0.092, 6 to 12 s 0.092, 10 to 20 s 0.089,
  //   15 to 30 s 0.097, 30 to 60 s 0.097
  // (the model decodes each file whole at 0.093). Longer chunks gain a
  // little until 20 s, then lose; but a recognizer's memory grows with the
  // audio it decodes (estimateRecognizerBytes()), and with all 15 cores of
  // the benchmark machine on a 10-minute input the whole run takes 525 MB
  // at 6 s, 578 MB at 8 s, 675 MB at 12 s and 859 MB at 20 s. Chunks of 4
  // to 8 s are as accurate as 6 to 12 s and keep the run under 600 MB.
  sphinx::ChunkingOptions options;
  options.minChunkSeconds = 4;
  options.maxChunkSeconds = 8;
  return options;
}

std::unique_ptr<SpeechAnalyzer> makeVoskAnalyzer(const ModuleList& modules,
                                                 VoskModelResolver resolveModel,
                                                 VoskAnalyzerOptions options) {
  return std::make_unique<VoskAnalyzer>(modules, std::move(resolveModel),
                                        std::move(options));
}

Status validateVoskModel(const VoskModelFiles& files,
                         const std::vector<std::string>& libraryPaths) {
  Status present = checkVoskModelFiles(files);
  if (!present.ok()) return Status::Error(std::string(kVoskLoadFailed) + present.description());

  return sphinx::runTrialInChild(
      [&] { return trialLoad(files, libraryPaths); },
      Status::Error(std::string(kVoskLoadFailed) + "模型文件已损坏（识别器异常退出）" +
                    files.modelDir));
}

std::int64_t estimateRecognizerBytes(const VoskModelFiles& files, double maxChunkSeconds) {
  (void)files;
  // Measured with the small en-US model on a 10-minute recording, 15
  // decoding processes at once: the summed proportional set size grows by
  // 24 MB per process with chunks of at most 6 s, 27.5 MB at 8 s, 34 MB at
  // 12 s and 46 MB at 20 s with a graph composed on the fly (the
  // composition's cache and the lattice grow with the audio decoded). A
  // static graph is shared with the host and a process adds a few MB, so
  // the estimate holds for both.
  constexpr double kFixed = 16.0 * (1 << 20);
  constexpr double kPerSecond = 1.5 * (1 << 20);
  return static_cast<std::int64_t>(kFixed + kPerSecond * std::max(0.0, maxChunkSeconds));
}

}  // namespace orvo::vosk
