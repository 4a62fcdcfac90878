// The speech recognition engine, as the commands see it.
//
// One narrow interface over whatever recognises speech on this machine: the
// real Linux recogniser, a scripted double for tests, or a platform speech
// framework. The logic folders (locale/, check/, assets/, transcribe/) use
// only what is declared here, never a library or platform header.
//
// Abstract so it can be mocked out for tests.
//
// Thread-safety: SpeechEngine's own operations are called from the main
// thread, one at a time. AssetProgress::fractionCompleted() and
// ResultStream::next() are called from other threads (the progress poller
// and the result collector) and must be safe to call concurrently with the
// engine's work.
#ifndef ORVO_ENGINE_SPEECH_ENGINE_H_
#define ORVO_ENGINE_SPEECH_ENGINE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/media.h"
#include "engine/status.h"

namespace orvo {

// A locale value. It carries its identifier text verbatim (any text is
// accepted); the tool reads nothing else of it.
struct Locale {
  std::string identifier;

  friend bool operator==(const Locale&, const Locale&) = default;
};

// One recognition result, as the transcriber's result stream delivers it.
struct SpeechResult {
  // True for a result that will not be revised any more.
  bool isFinal = false;
  // The recognised text (UTF-8).
  std::string text;
  // Time range of the result within the audio, in seconds. Either value may
  // be NaN (invalid or indefinite time) or infinite.
  double startSeconds = 0;
  double durationSeconds = 0;
};

// The transcriber's results, in the order the analyzer produces them.
//
// next() blocks until a result is available, the stream has ended, or it
// has ended with an error. It is called by a single reader (the result
// collector), on its own thread, while the analyzer produces results on
// others.
class ResultStream {
 public:
  virtual ~ResultStream() = default;

  // One step of the stream: a result, the end (nullopt), or the error the
  // stream ended with (a failed status).
  virtual StatusOr<std::optional<SpeechResult>> next() = 0;
};

// Result attributes a transcriber can be asked for.
struct TranscriberOptions {
  // Each result carries its time range within the audio.
  bool audioTimeRange = false;
};

// A transcriber: a handle on one locale and the stream of its results.
// Making one loads nothing and cannot fail; the recogniser's expensive parts
// are built only when an analysis starts.
class SpeechTranscriber {
 public:
  virtual ~SpeechTranscriber() = default;

  virtual const Locale& locale() const = 0;
  virtual const TranscriberOptions& options() const = 0;

  // The result stream. It ends after the analyzer fed by this transcriber
  // has been finalised, or ends with an error.
  virtual ResultStream& results() = 0;
};

using ModuleList = std::vector<std::shared_ptr<SpeechTranscriber>>;

// What the asset store says of a module list's model.
enum class AssetStatus {
  kUnsupported,  // no model exists for it
  kSupported,    // a model exists but is not on this machine
  kDownloading,  // a model is being fetched
  kInstalled,    // the model is present
};

// Progress of an installation, 0 to 1.
// Thread-safety: fractionCompleted() may be called from any thread at any
// time, also while downloadAndInstall() runs and after it has returned.
class AssetProgress {
 public:
  virtual ~AssetProgress() = default;
  virtual double fractionCompleted() const = 0;
};

// A pending installation of a model.
class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;

  // The progress of this request. The returned object stays valid for as
  // long as any holder keeps it, also after the request is destroyed.
  virtual std::shared_ptr<const AssetProgress> progress() const = 0;

  // Downloads and installs the model; returns once it is installed.
  virtual Status downloadAndInstall() = 0;
};

enum class AnalyzerPriority { kUserInitiated };
enum class ModelRetention { kWhileInUse };

struct AnalyzerOptions {
  AnalyzerPriority priority = AnalyzerPriority::kUserInitiated;
  ModelRetention modelRetention = ModelRetention::kWhileInUse;
};

// Runs the transcribers of its module list over audio. The results appear
// on each transcriber's ResultStream while the analysis runs.
class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;

  // Analyses the whole audio file. Returns the time, in seconds, of the
  // last sample analysed, or nullopt when there is none.
  // `audio` must remain live until this call returns.
  virtual StatusOr<std::optional<double>> analyzeSequence(AudioFile& audio) = 0;

  // Delivers every pending result as final and ends the result streams.
  virtual Status finalizeAndFinish(double throughSeconds) = 0;
  virtual Status finalizeAndFinishThroughEndOfInput() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The engine's identifier as shown in the check record, lower case with
  // hyphens ("vosk-pocketsphinx").
  virtual std::string engineId() const = 0;

  // Whether recognition can run on this machine.
  virtual bool isAvailable() = 0;

  // Locales the engine can recognise, in the engine's order.
  virtual std::vector<Locale> supportedLocales() = 0;
  // Locales whose model is installed, in the engine's order.
  virtual std::vector<Locale> installedLocales() = 0;
  // The supported locale the engine treats as equivalent to `locale`, or
  // nullopt.
  virtual std::optional<Locale> supportedLocale(const Locale& locale) = 0;

  // Cannot fail and loads nothing.
  virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(
      const Locale& locale, const TranscriberOptions& options) = 0;

  // The asset store.
  virtual AssetStatus assetStatus(const ModuleList& modules) = 0;
  virtual std::vector<Locale> reservedLocales() = 0;
  // True when the locale is now reserved; false when it could not be.
  virtual StatusOr<bool> reserve(const Locale& locale) = 0;
  // nullptr when nothing needs installing.
  virtual StatusOr<std::unique_ptr<AssetInstallationRequest>>
  assetInstallationRequest(const ModuleList& modules) = 0;

  // Cannot fail; an analyzer that cannot build its recogniser fails in
  // analyzeSequence().
  virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(
      const ModuleList& modules, const AnalyzerOptions& options) = 0;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_SPEECH_ENGINE_H_
