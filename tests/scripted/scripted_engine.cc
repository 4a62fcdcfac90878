/*
 * Stands in for a speech engine in tests: engine calls are logged, then answered from an
 * EngineScript. Transcribers made here come back in a module list to the analyzer, which pushes
 * scripted results into their channels; a reader takes them out through next(). Installation
 * follows a second path, where a request hands out a progress object that counts its readings and
 * can decide when the download returns. Streams and progress keep their counters under a mutex of
 * their own and signal a condition variable, so a test can wait for an exact point in another
 * thread. Logging and gate waits happen outside those mutexes, so a held call does not block them.
 */
#include "scripted/scripted_engine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace orvo::scripted {
namespace {

std::vector<Locale> toLocales(const std::vector<std::string>& identifiers) {
  std::vector<Locale> locales;
  locales.reserve(identifiers.size());
  for (const std::string& id : identifiers) locales.push_back(Locale{id});
  return locales;
}

// Waits for a file that a process test creates. There is no notification
// to wait on across processes, so this looks again every few milliseconds.
void awaitFile(const std::string& path) {
  // With an error code, exists() reports a failed lookup as false instead of throwing, so such a
  // failure just means another round. There is no timeout: the loop ends only when the file is
  // seen.
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Holds its own copy of the installation script plus shared handles, so it does not refer back to
// the engine. Its progress_ is one of the counted holds that awaitReleased() waits for, which
// means that destroying the request matters to a test.
class ScriptedInstallationRequest final : public AssetInstallationRequest {
 public:
  ScriptedInstallationRequest(InstallationScript script,
                              std::shared_ptr<ScriptedProgress> progress,
                              std::shared_ptr<Gate> gate,
                              std::shared_ptr<CallLog> log)
      : script_(std::move(script)),
        progress_(std::move(progress)),
        gate_(std::move(gate)),
        log_(std::move(log)) {}

  std::shared_ptr<const AssetProgress> progress() const override {
    log_->record("request.progress");
    return progress_;
  }

  // The wait comes before the outcome, so a scripted download error is also delayed until the
  // chosen event has happened.
  Status downloadAndInstall() override {
    log_->record("request.downloadAndInstall");
    switch (script_.downloadWaitsFor) {
      case DownloadWait::kNothing:
        break;
      case DownloadWait::kProgress:
        progress_->awaitStepsConsumed();
        break;
      case DownloadWait::kGate:
        gate_->pass();
        break;
      case DownloadWait::kFile:
        awaitFile(script_.downloadFile);
        break;
      case DownloadWait::kReads:
        // With the default count of 0 this returns at once, because the number of reads starts at
        // 0.
        progress_->awaitReads(script_.downloadAfterReads);
        break;
    }
    if (script_.downloadError) return script_.downloadError->status();
    return Status::Ok();
  }

 private:
  const InstallationScript script_;
  const std::shared_ptr<ScriptedProgress> progress_;
  const std::shared_ptr<Gate> gate_;
  const std::shared_ptr<CallLog> log_;
};

class ScriptedAnalyzer final : public SpeechAnalyzer {
 public:
  ScriptedAnalyzer(AnalyzerScript script, const ModuleList& modules,
                   std::shared_ptr<Gate> gate, std::shared_ptr<CallLog> log,
                   std::shared_ptr<std::atomic<const AudioFile*>> analysedAudio)
      : script_(std::move(script)),
        gate_(std::move(gate)),
        log_(std::move(log)),
        analysedAudio_(std::move(analysedAudio)) {
    for (const auto& module : modules) {
      // The cast yields null for a null entry and for a module of another type, so both are
      // skipped and get no results.
      if (auto t = std::dynamic_pointer_cast<ScriptedTranscriber>(module)) {
        transcribers_.push_back(std::move(t));
      }
    }
  }

  StatusOr<std::optional<double>> analyzeSequence(AudioFile& audio) override {
    log_->record("analyzer.analyzeSequence");
    // Stored before anything can fail, so the test sees which file was passed even when reading
    // the PCM returns an error.
    analysedAudio_->store(&audio);
    if (script_.readPcmAtRate) {
      Status read = readAllPcm(audio, *script_.readPcmAtRate);
      if (!read.ok()) return read;
    }
    // Results go out before either wait below, so a reader can consume them while this call is
    // still held.
    push(script_.results);
    if (script_.waitAtGate) gate_->pass();
    if (script_.awaitReader) {
      for (const auto& t : transcribers_) {
        // Being asked for result n+1 shows that the reader is done with result n. With 2 scripted
        // results this waits for the third next(), since the second one only shows that the reader
        // is fetching the last result.
        t->stream().awaitRequests(script_.results.size() + 1);
      }
    }
    if (script_.analyzeError) return script_.analyzeError->status();
    return script_.lastSampleSeconds;
  }

  // The time is only logged; both finalize variants end the streams in the same way.
  Status finalizeAndFinish(double throughSeconds) override {
    log_->record("analyzer.finalizeAndFinish", formatDouble(throughSeconds));
    return finalize();
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    log_->record("analyzer.finalizeAndFinishThroughEndOfInput");
    return finalize();
  }

 private:
  // Reads until the reader reports 0 samples, reusing one buffer and keeping only the count. A
  // file of 10000 samples is logged as 10000 however the reads split it. An error returns before
  // the log line, so a recorded count means the file was read to its end.
  Status readAllPcm(AudioFile& audio, int sampleRate) {
    StatusOr<std::unique_ptr<PcmReader>> reader = audio.openPcm(sampleRate);
    if (!reader.ok()) return reader.status();
    std::vector<std::int16_t> buffer(4096);
    std::uint64_t total = 0;
    for (;;) {
      StatusOr<std::size_t> n = reader.value()->read(buffer.data(), buffer.size());
      if (!n.ok()) return n.status();
      if (n.value() == 0) break;
      total += n.value();
    }
    log_->record("analyzer.pcmSamples", std::to_string(total));
    return Status::Ok();
  }

  void push(const std::vector<SpeechResult>& results) {
    for (const SpeechResult& result : results) {
      for (const auto& t : transcribers_) t->channel().push(result);
    }
  }

  Status finalize() {
    // This check must stay ahead of the push: a failed finalize leaves the channels untouched,
    // with no extra results and no end.
    if (script_.finalizeError) return script_.finalizeError->status();
    push(script_.finalizeResults);
    for (const auto& t : transcribers_) {
      if (script_.streamError) {
        t->channel().fail(script_.streamError->status());
      } else {
        t->channel().finish();
      }
    }
    return Status::Ok();
  }

  const AnalyzerScript script_;
  const std::shared_ptr<Gate> gate_;
  const std::shared_ptr<CallLog> log_;
  const std::shared_ptr<std::atomic<const AudioFile*>> analysedAudio_;
  std::vector<std::shared_ptr<ScriptedTranscriber>> transcribers_;
};

}  // namespace

StatusOr<std::optional<SpeechResult>> ScriptedResultStream::next() {
  log_->record("results.next");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the channel is asked, because channel_.next() may block. Counting afterwards
    // would hide a reader that is waiting for more, and awaitRequests() depends on seeing it.
    ++requests_;
  }
  cv_.notify_all();
  // Called without mu_, otherwise a blocked reader would also lock out awaitRequests() and
  // awaitEnd().
  StatusOr<std::optional<SpeechResult>> step = channel_.next();
  // An error and an empty value both end the stream; ok() is tested first because value() is
  // meaningful only on success.
  if (!step.ok() || !step.value().has_value()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  return step;
}

void ScriptedResultStream::awaitRequests(std::size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return requests_ >= n; });
}

void ScriptedResultStream::awaitEnd() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

ScriptedProgress::ScriptedProgress(std::vector<ProgressStep> steps,
                                   std::shared_ptr<CallLog> log, int holdReading,
                                   std::shared_ptr<Gate> holdGate)
    : log_(std::move(log)),
      steps_(std::move(steps)),
      holdReading_(holdReading),
      holdGate_(std::move(holdGate)) {
  // Sums steps_, as the parameter has been moved from. Steps with 2 and 1 reads give 3, the
  // reading count at which the progress counts as consumed.
  for (const ProgressStep& step : steps_) totalReads_ += step.reads;
}

double ScriptedProgress::fractionCompleted() const {
  log_->record("progress.fractionCompleted");
  double fraction = 0;
  int reading = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!steps_.empty()) {
      fraction = steps_[step_].fraction;
      // The fraction is taken before moving on, so a step's last reading still returns its own
      // value. With steps 0.5 (2 reads) and 1.0 (1 read), readings 1 and 2 return 0.5, the second
      // one advances, and reading 3 and later return 1.0. The bound on step_ keeps the index on
      // the last step.
      if (++readsInStep_ >= steps_[step_].reads && step_ + 1 < steps_.size()) {
        ++step_;
        readsInStep_ = 0;
      }
    }
    reading = ++reads_;
  }
  cv_.notify_all();
  // The reading is already counted and announced, so awaitReads() can return while this one is
  // held. Waiting outside mu_ lets other readings go on. Numbers start at 1, so a holdReading_ of
  // 0 matches none.
  if (holdGate_ && reading == holdReading_) holdGate_->pass();
  return fraction;
}

int ScriptedProgress::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

void ScriptedProgress::awaitReads(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return reads_ >= n; });
}

bool ScriptedProgress::stepsConsumed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return consumedLocked();
}

void ScriptedProgress::awaitStepsConsumed() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return consumedLocked(); });
}

void ScriptedProgress::awaitReleased() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return released_; });
}

void ScriptedProgress::markReleased() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

ScriptedEngine::ScriptedEngine(EngineScript script, std::shared_ptr<CallLog> log)
    : script_(std::move(script)), log_(std::move(log)) {}

ScriptedEngine::~ScriptedEngine() {
  std::lock_guard<std::mutex> lock(mu_);
  // Transcribers are shared, so a caller may still hold one, with a reader blocked on it, after
  // the engine is gone.
  for (const auto& t : transcribers_) {
    t->channel().fail(Status::Error("the scripted engine was destroyed"));
  }
}

std::vector<std::shared_ptr<ScriptedTranscriber>> ScriptedEngine::transcribers()
    const {
  // Returns a copy made under the lock, so the caller can walk the list while other threads make
  // transcribers; the entries are still the same shared objects.
  std::lock_guard<std::mutex> lock(mu_);
  return transcribers_;
}

std::shared_ptr<ScriptedProgress> ScriptedEngine::lastProgress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastProgress_;
}

std::optional<AnalyzerOptions> ScriptedEngine::lastAnalyzerOptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastAnalyzerOptions_;
}

std::vector<ModuleList> ScriptedEngine::moduleLists() const {
  std::lock_guard<std::mutex> lock(mu_);
  return moduleLists_;
}

const AudioFile* ScriptedEngine::analysedAudio() const {
  // An atomic is used instead of mu_ because analyzers write this value without access to the
  // engine's mutex.
  return analysedAudio_->load();
}

std::string ScriptedEngine::engineId() const {
  log_->record("engine.engineId");
  return script_.engineId;
}

bool ScriptedEngine::isAvailable() {
  log_->record("engine.isAvailable");
  return script_.available;
}

std::vector<Locale> ScriptedEngine::supportedLocales() {
  log_->record("engine.supportedLocales");
  return toLocales(script_.supportedLocales);
}

std::vector<Locale> ScriptedEngine::installedLocales() {
  log_->record("engine.installedLocales");
  return toLocales(script_.installedLocales);
}

std::optional<Locale> ScriptedEngine::supportedLocale(const Locale& locale) {
  log_->record("engine.supportedLocale", locale.identifier);
  const auto it = script_.equivalents.find(locale.identifier);
  // The answer depends on the equivalents map alone; supportedLocales is not consulted.
  if (it == script_.equivalents.end()) return std::nullopt;
  return Locale{it->second};
}

std::shared_ptr<SpeechTranscriber> ScriptedEngine::makeTranscriber(
    const Locale& locale, const TranscriberOptions& options) {
  log_->record("engine.makeTranscriber",
               locale.identifier + (options.audioTimeRange ? ";audioTimeRange" : ""));
  auto transcriber = std::make_shared<ScriptedTranscriber>(locale, options, log_);
  std::lock_guard<std::mutex> lock(mu_);
  transcribers_.push_back(transcriber);
  return transcriber;
}

AssetStatus ScriptedEngine::assetStatus(const ModuleList& modules) {
  log_->record("engine.assetStatus", moduleListText(modules));
  {
    std::lock_guard<std::mutex> lock(mu_);
    moduleLists_.push_back(modules);
  }
  return script_.assetStatus;
}

std::vector<Locale> ScriptedEngine::reservedLocales() {
  log_->record("engine.reservedLocales");
  return toLocales(script_.reservedLocales);
}

StatusOr<bool> ScriptedEngine::reserve(const Locale& locale) {
  log_->record("engine.reserve", locale.identifier);
  // A scripted error takes precedence over reserveResult. Neither outcome changes the scripted
  // reservedLocales.
  if (script_.reserveError) return script_.reserveError->status();
  return script_.reserveResult;
}

StatusOr<std::unique_ptr<AssetInstallationRequest>>
ScriptedEngine::assetInstallationRequest(const ModuleList& modules) {
  log_->record("engine.assetInstallationRequest", moduleListText(modules));
  {
    std::lock_guard<std::mutex> lock(mu_);
    moduleLists_.push_back(modules);
  }
  const InstallationScript& installation = script_.installation;
  switch (installation.request) {
    case InstallationRequestMode::kNone:
      // A success that holds a null pointer, as distinct from the error below. Both return early
      // and leave lastProgress_ as it was.
      return std::unique_ptr<AssetInstallationRequest>();
    case InstallationRequestMode::kFailure:
      return installation.requestError.status();
    case InstallationRequestMode::kRequest:
      break;
  }
  auto progress = std::make_shared<ScriptedProgress>(
      installation.progress, log_, installation.holdReading, progressGate_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastProgress_ = progress;
  }
  // The request and whoever it hands the progress to share this hold; the
  // last of them to let go marks the progress released.
  std::shared_ptr<ScriptedProgress> handed(
      progress.get(), [progress](ScriptedProgress* p) { p->markReleased(); });
  return std::unique_ptr<AssetInstallationRequest>(
      std::make_unique<ScriptedInstallationRequest>(installation, std::move(handed),
                                                    downloadGate_, log_));
}

std::unique_ptr<SpeechAnalyzer> ScriptedEngine::makeAnalyzer(
    const ModuleList& modules, const AnalyzerOptions& options) {
  log_->record("engine.makeAnalyzer", moduleListText(modules));
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastAnalyzerOptions_ = options;
    moduleLists_.push_back(modules);
  }
  return std::make_unique<ScriptedAnalyzer>(script_.analyzer, modules,
                                            analyzeGate_, log_, analysedAudio_);
}

std::string moduleListText(const ModuleList& modules) {
  std::string text;
  for (const auto& module : modules) {
    if (!text.empty()) text += ",";
    // A null module is written out instead of skipped, so the log shows its position, as in
    // "en-US,<null>".
    text += module ? module->locale().identifier : "<null>";
  }
  return text;
}

}  // namespace orvo::scripted
