// A SpeechEngine that answers from a script and records every call.
//
// The script (EngineScript) is plain data: build it in C++ or parse it from
// JSON (scripted/script_json.h). It may be changed through script() between
// calls; each engine call reads it afresh, while an installation request or
// an analyzer keeps the part of the script that held when it was made.
//
// Recorded calls (name: arg):
//   engine.engineId, engine.isAvailable, engine.supportedLocales,
//   engine.installedLocales, engine.reservedLocales: none
//   engine.supportedLocale: the identifier asked about
//   engine.makeTranscriber: the identifier, plus ";audioTimeRange" when
//     that attribute was asked for
//   engine.assetStatus, engine.assetInstallationRequest,
//   engine.makeAnalyzer: the module list's identifiers joined by ","
//   engine.reserve: the identifier
//   request.progress, request.downloadAndInstall: none
//   progress.fractionCompleted: none (the poller's thread)
//   analyzer.analyzeSequence, analyzer.finalizeAndFinishThroughEndOfInput:
//     none
//   analyzer.finalizeAndFinish: the time, as formatDouble writes it
//   analyzer.pcmSamples: with AnalyzerScript::readPcmAtRate, the number of
//     samples read from the audio file
//   results.next: none (the collector's thread)
// The transcriber's value accessors (locale, options, results) are not
// recorded.
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_ENGINE_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/result_channel.h"
#include "engine/speech_engine.h"
#include "engine/status.h"
#include "scripted/call_log.h"
#include "scripted/gate.h"
#include "scripted/scripted_error.h"

namespace orvo::scripted {

// One value of the progress object: `fraction` is what the next `reads`
// readings return.
struct ProgressStep {
  double fraction = 0;
  int reads = 1;
};

enum class InstallationRequestMode {
  kNone,     // nothing to install: the request is nullptr
  kRequest,  // a request with the scripted progress and download
  kFailure,  // assetInstallationRequest() fails with requestError
};

// What downloadAndInstall() waits for before it returns or fails.
enum class DownloadWait {
  kNothing,   // returns at once
  // Until every progress step has been read through. A poller that reads
  // twice per record (once for the percentage, once for the value) makes
  // the last read of a two-read step inside its record; give the last step
  // one read more to have that record written before the download returns.
  kProgress,
  kGate,      // until the test opens ScriptedEngine::downloadGate()
  kReads,     // until the progress has been read `downloadAfterReads` times
  kFile,      // until a file exists at `downloadFile` (for process tests)
};

struct InstallationScript {
  InstallationRequestMode request = InstallationRequestMode::kNone;
  ScriptedError requestError;
  // The fraction follows these steps, one reading after another, and stays
  // at the last one. No step means a fraction of 0.
  std::vector<ProgressStep> progress = {ProgressStep{}};
  DownloadWait downloadWaitsFor = DownloadWait::kNothing;
  std::string downloadFile;
  int downloadAfterReads = 0;
  std::optional<ScriptedError> downloadError;
  // When above 0, reading number `holdReading` (from 1) of the progress
  // does not return until the test opens ScriptedEngine::progressGate();
  // it counts as a reading from its start.
  int holdReading = 0;
};

struct AnalyzerScript {
  // When set, analyzeSequence() first reads the whole audio file as PCM at
  // this rate, as a real analyzer does, and records "analyzer.pcmSamples";
  // a failure to open or read the PCM is what analyzeSequence() returns.
  std::optional<int> readPcmAtRate;
  // Pushed to every scripted transcriber of the module list while
  // analyzeSequence() runs, before it returns.
  std::vector<SpeechResult> results;
  // After pushing, analyzeSequence() waits until the test opens
  // ScriptedEngine::analyzeGate().
  bool waitAtGate = false;
  // After pushing (and the gate), analyzeSequence() waits until the reader
  // of every transcriber's stream has asked for the next step once more
  // than there were results: it has dealt with them all and waits for
  // more. With no reader running it waits for ever.
  bool awaitReader = false;
  std::optional<ScriptedError> analyzeError;
  // What a successful analyzeSequence() returns.
  std::optional<double> lastSampleSeconds;
  // Pushed by a successful finalize call, before the streams end.
  std::vector<SpeechResult> finalizeResults;
  // A finalize call that fails leaves the result streams open.
  std::optional<ScriptedError> finalizeError;
  // When set, a successful finalize ends the streams with this error
  // instead of their normal end.
  std::optional<ScriptedError> streamError;
};

struct EngineScript {
  std::string engineId = "scripted-engine";
  bool available = true;
  std::vector<std::string> supportedLocales;
  std::vector<std::string> installedLocales;
  // supportedLocale(equivalentTo:) answers, by the exact identifier asked
  // about; an identifier not listed gets nullopt.
  std::map<std::string, std::string> equivalents;

  AssetStatus assetStatus = AssetStatus::kInstalled;
  std::vector<std::string> reservedLocales;
  bool reserveResult = true;
  std::optional<ScriptedError> reserveError;
  InstallationScript installation;

  AnalyzerScript analyzer;
};

// The transcriber's result stream; records each next().
// Thread-safety: every member may be called from any thread.
class ScriptedResultStream final : public ResultStream {
 public:
  explicit ScriptedResultStream(std::shared_ptr<CallLog> log)
      : log_(std::move(log)) {}
  StatusOr<std::optional<SpeechResult>> next() override;
  ResultChannel& channel() { return channel_; }

  // Blocks until next() has been entered `n` times in all.
  void awaitRequests(std::size_t n) const;
  // Blocks until next() has handed out the end of the stream or its error:
  // the reader has nothing more to read.
  void awaitEnd() const;

 private:
  std::shared_ptr<CallLog> log_;
  ResultChannel channel_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t requests_ = 0;
  bool ended_ = false;
};

class ScriptedTranscriber final : public SpeechTranscriber {
 public:
  ScriptedTranscriber(Locale locale, TranscriberOptions options,
                      std::shared_ptr<CallLog> log)
      : locale_(std::move(locale)), options_(options), stream_(std::move(log)) {}

  const Locale& locale() const override { return locale_; }
  const TranscriberOptions& options() const override { return options_; }
  ResultStream& results() override { return stream_; }
  // Where the analyzer pushes; tests may push or end it directly.
  ResultChannel& channel() { return stream_.channel(); }
  ScriptedResultStream& stream() { return stream_; }

 private:
  Locale locale_;
  TranscriberOptions options_;
  ScriptedResultStream stream_;
};

// Thread-safety: every member may be called from any thread.
class ScriptedProgress final : public AssetProgress {
 public:
  // `holdGate` is where reading number `holdReading` waits (0: none).
  ScriptedProgress(std::vector<ProgressStep> steps, std::shared_ptr<CallLog> log,
                   int holdReading = 0, std::shared_ptr<Gate> holdGate = nullptr);

  double fractionCompleted() const override;

  // How often fractionCompleted() has been called.
  int reads() const;
  // Blocks until fractionCompleted() has been called `n` times.
  void awaitReads(int n) const;
  // Whether every step has been read through (true at once without steps).
  bool stepsConsumed() const;
  void awaitStepsConsumed() const;

  // Blocks until the installation request and every holder it handed the
  // progress to have let go of it (the engine's own hold aside): a poller
  // reads it no more.
  void awaitReleased() const;
  // Called by the engine when the last of those holds is dropped.
  void markReleased();

 private:
  bool consumedLocked() const { return reads_ >= totalReads_; }

  std::shared_ptr<CallLog> log_;
  const std::vector<ProgressStep> steps_;
  const int holdReading_;
  const std::shared_ptr<Gate> holdGate_;
  bool released_ = false;
  int totalReads_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::size_t step_ = 0;
  mutable int readsInStep_ = 0;
  mutable int reads_ = 0;
};

class ScriptedEngine final : public SpeechEngine {
 public:
  explicit ScriptedEngine(EngineScript script = {},
                          std::shared_ptr<CallLog> log = std::make_shared<CallLog>());
  // Ends every result stream still open with an error, so that a reader
  // blocked in next() wakes up.
  ~ScriptedEngine() override;
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // The script; changes apply from the next call on. Not to be changed
  // while another thread is inside a call.
  EngineScript& script() { return script_; }
  CallLog& log() { return *log_; }
  const std::shared_ptr<CallLog>& sharedLog() const { return log_; }

  Gate& downloadGate() { return *downloadGate_; }
  Gate& analyzeGate() { return *analyzeGate_; }
  // Where InstallationScript::holdReading waits.
  Gate& progressGate() { return *progressGate_; }

  // Every transcriber made, in order.
  std::vector<std::shared_ptr<ScriptedTranscriber>> transcribers() const;
  // The progress of the last installation request made, or nullptr.
  std::shared_ptr<ScriptedProgress> lastProgress() const;
  // The options of the last analyzer made, or nullopt.
  std::optional<AnalyzerOptions> lastAnalyzerOptions() const;
  // The module lists passed to assetStatus(), assetInstallationRequest()
  // and makeAnalyzer(), in the order of the calls.
  std::vector<ModuleList> moduleLists() const;
  // The audio file handed to the last analyzeSequence(), or nullptr; only
  // to compare with, it may be gone.
  const AudioFile* analysedAudio() const;

  std::string engineId() const override;
  bool isAvailable() override;
  std::vector<Locale> supportedLocales() override;
  std::vector<Locale> installedLocales() override;
  std::optional<Locale> supportedLocale(const Locale& locale) override;
  std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberOptions& options) override;
  AssetStatus assetStatus(const ModuleList& modules) override;
  std::vector<Locale> reservedLocales() override;
  StatusOr<bool> reserve(const Locale& locale) override;
  StatusOr<std::unique_ptr<AssetInstallationRequest>> assetInstallationRequest(
      const ModuleList& modules) override;
  std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      const ModuleList& modules, const AnalyzerOptions& options) override;

 private:
  EngineScript script_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<Gate> downloadGate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> analyzeGate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> progressGate_ = std::make_shared<Gate>();
  // Set by the analyzers, which may outlive the engine.
  std::shared_ptr<std::atomic<const AudioFile*>> analysedAudio_ =
      std::make_shared<std::atomic<const AudioFile*>>(nullptr);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedTranscriber>> transcribers_;
  std::shared_ptr<ScriptedProgress> lastProgress_;
  std::optional<AnalyzerOptions> lastAnalyzerOptions_;
  std::vector<ModuleList> moduleLists_;
};

// The identifiers of a module list joined by ",".
std::string moduleListText(const ModuleList& modules);

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_ENGINE_H_
