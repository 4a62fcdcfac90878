// A scriptable SpeechEngine for the asset and transcribe tests. It answers
// from public fields and logs every call, so a test can assert what was
// asked, in which order, and what was not asked at all.
#ifndef ORVO_TESTS_ASSETS_FAKE_ENGINE_H_
#define ORVO_TESTS_ASSETS_FAKE_ENGINE_H_

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/result_channel.h"
#include "engine/speech_engine.h"
#include "locale/locale_choice.h"
#include "locale/locale_id.h"

namespace orvo::fakes {

// One ordered log shared by several fakes, so a test can assert how calls
// to different services interleave.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Progress that answers a scripted list of fractions, one per reading; the
// last one repeats. Readings are counted, so a download can wait until the
// poller has read a given number of times, and one reading can be held
// until the test releases it.
class ScriptedProgress final : public AssetProgress {
 public:
  explicit ScriptedProgress(std::vector<double> fractions)
      : fractions_(std::move(fractions)) {}
  ~ScriptedProgress() override { destroyed_.set_value(); }

  double fractionCompleted() const override {
    std::unique_lock<std::mutex> lock(mu_);
    const int reading = ++readings_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return reading != heldReading_; });
    const std::size_t i = static_cast<std::size_t>(reading - 1);
    return i < fractions_.size() ? fractions_[i] : fractions_.back();
  }

  // Blocks until at least `n` readings have begun.
  void waitForReadings(int n) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return readings_ >= n; });
  }

  int readings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return readings_;
  }

  // Reading number `n` (from 1) does not return until release().
  void hold(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    heldReading_ = n;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      heldReading_ = 0;
    }
    changed_.notify_all();
  }

  // Ready once the last holder has let go of this object.
  std::future<void> destroyed() { return destroyed_.get_future(); }

 private:
  const std::vector<double> fractions_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int readings_ = 0;
  int heldReading_ = 0;
  std::promise<void> destroyed_;
};

// A transcriber whose result stream tells when it has handed out its end
// (or its error): after that the reader has nothing more to read.
class FakeTranscriber final : public SpeechTranscriber {
 public:
  FakeTranscriber(Locale locale, TranscriberOptions options)
      : locale_(std::move(locale)), options_(options), stream_(this) {}

  const Locale& locale() const override { return locale_; }
  const TranscriberOptions& options() const override { return options_; }
  ResultStream& results() override { return stream_; }

  ResultChannel& channel() { return channel_; }

  // Blocks until a reader has been given the end or the error.
  void waitUntilDrained() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return drained_; });
  }

  // Blocks until a reader has asked for the next step `n` times: it has
  // then dealt with the first n - 1 results and waits for more.
  void waitForRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return requests_ >= n; });
  }

 private:
  class Stream final : public ResultStream {
   public:
    explicit Stream(FakeTranscriber* owner) : owner_(owner) {}
    StatusOr<std::optional<SpeechResult>> next() override {
      {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        ++owner_->requests_;
        owner_->changed_.notify_all();
      }
      StatusOr<std::optional<SpeechResult>> step = owner_->channel_.next();
      if (!step.ok() || !step.value().has_value()) {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        owner_->drained_ = true;
        owner_->changed_.notify_all();
      }
      return step;
    }

   private:
    FakeTranscriber* owner_;
  };

  Locale locale_;
  TranscriberOptions options_;
  ResultChannel channel_;
  Stream stream_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool drained_ = false;
  std::size_t requests_ = 0;
};

// What the analyzer does, step by step.
struct AnalysisScript {
  // Pushed while analyzeSequence runs.
  std::vector<SpeechResult> whileAnalysing;
  // Whether analyzeSequence waits, before it returns, until the reader has
  // dealt with those results and asks for more (it would wait forever with
  // no reader running).
  bool awaitReader = false;
  StatusOr<std::optional<double>> analyzeResult = std::optional<double>(1.0);
  // Pushed by a finalize call that succeeds.
  std::vector<SpeechResult> atFinalize;
  // A failed status makes the finalize call fail, leaving the stream open.
  Status finalizeResult;
  // A failed status ends the stream with this error at finalize.
  Status streamError;
};

// Where downloads come from: the progress (handed to the request, which
// takes the engine's reference) and what downloadAndInstall does.
struct DownloadScript {
  std::shared_ptr<ScriptedProgress> progress;
  std::function<Status(ScriptedProgress&)> download;
};

class FakeEngine final : public SpeechEngine {
 public:
  // Answers.
  bool available = true;
  std::vector<Locale> supported;
  std::vector<Locale> installed;
  AssetStatus assetStatusAnswer = AssetStatus::kInstalled;
  std::vector<Locale> reserved;
  StatusOr<bool> reserveAnswer = true;
  // A failed status makes assetInstallationRequest fail.
  Status requestError;
  // nullopt: no installation request comes back.
  std::optional<DownloadScript> download;
  AnalysisScript analysis;
  // When set, every call is also added there, as "engine:" and the call.
  Journal* journal = nullptr;

  // What was asked, in order: the operation's name, with the locale
  // identifier or time after a colon where it takes one.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The module lists passed to assetStatus, assetInstallationRequest and
  // makeAnalyzer, in that order of calls.
  std::vector<ModuleList> moduleLists() const {
    std::lock_guard<std::mutex> lock(mu_);
    return moduleLists_;
  }
  // The last transcriber made, if any.
  std::shared_ptr<FakeTranscriber> transcriber() const {
    std::lock_guard<std::mutex> lock(mu_);
    return transcriber_;
  }
  // The audio file handed to analyzeSequence.
  AudioFile* analysedAudio() const {
    std::lock_guard<std::mutex> lock(mu_);
    return analysedAudio_;
  }

  std::string engineId() const override { return "fake-engine"; }
  bool isAvailable() override {
    log("isAvailable");
    return available;
  }
  std::vector<Locale> supportedLocales() override {
    log("supportedLocales");
    return supported;
  }
  std::vector<Locale> installedLocales() override {
    log("installedLocales");
    return installed;
  }
  std::optional<Locale> supportedLocale(const Locale& locale) override {
    log("supportedLocale:" + locale.identifier);
    for (const Locale& l : supported) {
      if (localeIdsMatch(l.identifier, locale.identifier)) return l;
    }
    return std::nullopt;
  }
  std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberOptions& options) override {
    log("makeTranscriber:" + locale.identifier +
        (options.audioTimeRange ? "+audioTimeRange" : ""));
    auto t = std::make_shared<FakeTranscriber>(locale, options);
    std::lock_guard<std::mutex> lock(mu_);
    transcriber_ = t;
    return t;
  }
  AssetStatus assetStatus(const ModuleList& modules) override {
    log("assetStatus", &modules);
    return assetStatusAnswer;
  }
  std::vector<Locale> reservedLocales() override {
    log("reservedLocales");
    return reserved;
  }
  StatusOr<bool> reserve(const Locale& locale) override {
    log("reserve:" + locale.identifier);
    return reserveAnswer;
  }
  StatusOr<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const ModuleList& modules) override {
    log("assetInstallationRequest", &modules);
    if (!requestError.ok()) return requestError;
    if (!download.has_value()) {
      return std::unique_ptr<AssetInstallationRequest>();
    }
    DownloadScript script = std::move(*download);
    download.reset();
    return std::unique_ptr<AssetInstallationRequest>(
        new Request(this, std::move(script)));
  }
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      const ModuleList& modules, const AnalyzerOptions& options) override {
    log(std::string("makeAnalyzer") +
            (options.priority == AnalyzerPriority::kUserInitiated
                 ? ":userInitiated"
                 : "") +
            (options.modelRetention == ModelRetention::kWhileInUse
                 ? "+whileInUse"
                 : ""),
        &modules);
    auto t = modules.empty()
                 ? nullptr
                 : std::dynamic_pointer_cast<FakeTranscriber>(modules.front());
    return std::make_unique<Analyzer>(this, std::move(t));
  }

 private:
  class Request final : public AssetInstallationRequest {
   public:
    Request(FakeEngine* engine, DownloadScript script)
        : engine_(engine), script_(std::move(script)) {}
    std::shared_ptr<const AssetProgress> progress() const override {
      return script_.progress;
    }
    Status downloadAndInstall() override {
      engine_->log("downloadAndInstall");
      return script_.download ? script_.download(*script_.progress)
                              : Status::Ok();
    }

   private:
    FakeEngine* engine_;
    DownloadScript script_;
  };

  class Analyzer final : public SpeechAnalyzer {
   public:
    Analyzer(FakeEngine* engine, std::shared_ptr<FakeTranscriber> transcriber)
        : engine_(engine), transcriber_(std::move(transcriber)) {}
    StatusOr<std::optional<double>> analyzeSequence(AudioFile& audio) override {
      engine_->log("analyzeSequence");
      {
        std::lock_guard<std::mutex> lock(engine_->mu_);
        engine_->analysedAudio_ = &audio;
      }
      for (const SpeechResult& r : engine_->analysis.whileAnalysing) {
        transcriber_->channel().push(r);
      }
      if (engine_->analysis.awaitReader) {
        transcriber_->waitForRequests(
            engine_->analysis.whileAnalysing.size() + 1);
      }
      return engine_->analysis.analyzeResult;
    }
    Status finalizeAndFinish(double throughSeconds) override {
      engine_->log("finalizeAndFinish:" + std::to_string(throughSeconds));
      return finish();
    }
    Status finalizeAndFinishThroughEndOfInput() override {
      engine_->log("finalizeAndFinishThroughEndOfInput");
      return finish();
    }

   private:
    Status finish() {
      const AnalysisScript& script = engine_->analysis;
      if (!script.finalizeResult.ok()) return script.finalizeResult;
      for (const SpeechResult& r : script.atFinalize) {
        transcriber_->channel().push(r);
      }
      if (script.streamError.ok()) {
        transcriber_->channel().finish();
      } else {
        transcriber_->channel().fail(script.streamError);
      }
      return Status::Ok();
    }

    FakeEngine* engine_;
    std::shared_ptr<FakeTranscriber> transcriber_;
  };

  void log(std::string call, const ModuleList* modules = nullptr) {
    if (journal != nullptr) journal->add("engine:" + call);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    if (modules != nullptr) moduleLists_.push_back(*modules);
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<ModuleList> moduleLists_;
  std::shared_ptr<FakeTranscriber> transcriber_;
  AudioFile* analysedAudio_ = nullptr;
};

}  // namespace orvo::fakes

#endif  // ORVO_TESTS_ASSETS_FAKE_ENGINE_H_
