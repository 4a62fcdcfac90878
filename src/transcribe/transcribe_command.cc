/*
 * Runs one transcription from the first checks to the closing record. It picks a locale, makes a
 * transcriber, ensures its assets are installed, and opens the audio. A collector thread then
 * reads the transcriber's results and writes segment records while the calling thread feeds the
 * audio to the analyzer; both sides share that one transcriber. The calling thread finalizes the
 * analysis, waits for the collector and writes the "done" record. A step that fails writes an
 * error record instead and ends the run with kFailure.
 */
#include "transcribe/transcribe_command.h"

#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "assets/asset_installer.h"
#include "locale/locale_choice.h"
#include "output/error_codes.h"
#include "transcribe/audio_duration.h"
#include "transcribe/segment_collector.h"
#include "locale/locale_id.h"

namespace orvo {
namespace {

using CollectedList = StatusOr<std::vector<CollectedSegment>>;

ExitStatus fail(JsonLineWriter& out, std::string_view code,
                std::string_view message) {
  out.emitError(code, message);
  return ExitStatus::kFailure;
}

ExitStatus failWith(JsonLineWriter& out, std::string_view code,
                    std::string_view prefix, const Status& error) {
  std::string message(prefix);
  message += error.description();
  return fail(out, code, message);
}

Record preparingRecord(const std::string& localeText) {
  Record record;
  record["type"] = "status";
  record["stage"] = "preparing";
  record["locale"] = localeText;
  record["message"] = "正在准备本地语音识别 (" + localeText + ")…";
  return record;
}

Record transcribingRecord(const std::string& localeText, double duration) {
  Record record;
  record["type"] = "status";
  record["stage"] = "transcribing";
  record["locale"] = localeText;
  record["duration"] = duration;
  record["progress"] = 0.0;
  record["message"] = "正在离线转写音频…";
  return record;
}

// Joins the texts with newlines, so "a" and "b" give "a\nb" with none at the end. Takes the list
// by value because the segment objects are moved out of it.
Record doneRecord(const std::string& localeText, double duration,
                  std::vector<CollectedSegment> collected) {
  std::string text;
  // Created as an array up front, so a run that recognized nothing still reports an empty list.
  Record segments = Record::array();
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i > 0) text += '\n';
    text += collected[i].text;
    segments.push_back(std::move(collected[i].segment));
  }
  Record record;
  record["type"] = "done";
  record["locale"] = localeText;
  record["duration"] = roundToPlaces(duration, 2);
  record["text"] = std::move(text);
  record["segments"] = std::move(segments);
  return record;
}

// Runs collectSegments on a detached thread of its own and hands its value
// back through the returned future. The thread owns a reference to the
// transcriber; `out` must outlive it. Fails only when no thread can be
// started.
StatusOr<std::future<CollectedList>> startCollector(
    std::shared_ptr<SpeechTranscriber> transcriber, double duration,
    JsonLineWriter& out) {
  std::promise<CollectedList> promise;
  // The future has to be taken before the promise moves into the thread's lambda.
  std::future<CollectedList> collected = promise.get_future();
  try {
    // The lambda is mutable because set_value() changes the promise it owns. The thread is
    // detached, so the future is the only way to learn that it has finished.
    std::thread(
        [transcriber = std::move(transcriber), duration, writer = &out,
         promise = std::move(promise)]() mutable {
          promise.set_value(collectSegments(transcriber, duration, *writer));
        })
        .detach();
  } catch (const std::system_error&) {
    // std::thread's constructor reports a failed start by throwing; here that becomes a Status
    // like the other failures.
    return Status::Error("无法启动识别结果的收集线程");
  }
  return collected;
}

}  // namespace

ExitStatus handleTranscribe(const Services& services, JsonLineWriter& out,
                            const std::string& inputPath,
                            const std::optional<std::string>& requestedLocale) {
  SpeechEngine& engine = services.engine;

  if (!engine.isAvailable()) {
    return fail(out, errors::kUnavailable, errors::kUnavailableMessage);
  }
  // A relative path stays relative: every open resolves it against the
  // working directory, as the existence test does.
  const std::string& path = inputPath;
  if (!services.platform.fileExists(path)) {
    return fail(out, errors::kFileNotFound, errors::kFileNotFoundMessage);
  }

  const std::vector<Locale> supported = engine.supportedLocales();
  const std::vector<Locale> installed = engine.installedLocales();
  const std::optional<Locale> locale = pickPreferredLocale(
      engine, services.platform, requestedLocale, supported, installed);
  if (!locale.has_value()) {
    return fail(out, errors::kUnsupportedLocale,
                errors::kUnsupportedLocaleMessage);
  }
  // The normalized form appears in the status and "done" records, while the engine calls keep
  // using the Locale itself.
  const std::string localeText = normalizeLocaleId(locale->identifier);

  // Written before the asset step, so the reader of the output hears of the run before any
  // installation begins.
  out.emitJSON(preparingRecord(localeText));

  const std::shared_ptr<SpeechTranscriber> transcriber =
      engine.makeTranscriber(*locale, TranscriberOptions{.audioTimeRange = true});

  // The transcriber has to exist by now, because the asset step takes it as an argument.
  if (const Status assets =
          ensureAssetsInstalled(engine, out, transcriber, *locale);
      !assets.ok()) {
    return failWith(out, errors::kAssetInstallFailed,
                    errors::kAssetInstallFailedPrefix, assets);
  }

  // Measured once and used three times: in the status record, for the collector's progress and in
  // the "done" record. An unknown length is 0, which keeps each segment's progress at 0 and does
  // not stop the run.
  const double duration = loadAudioDurationSeconds(services.media, path);
  out.emitJSON(transcribingRecord(localeText, duration));

  // Opened before the collector starts, so a file that cannot be read ends the run with no thread
  // launched.
  StatusOr<std::unique_ptr<AudioFile>> audio =
      services.media.openAudioFile(path);
  if (!audio.ok()) {
    return failWith(out, errors::kTranscriptionFailed,
                    errors::kTranscriptionFailedPrefix, audio.status());
  }

  const std::unique_ptr<SpeechAnalyzer> analyzer =
      engine.makeAnalyzer(ModuleList{transcriber}, AnalyzerOptions{});

  // Started before any audio is fed, so that it reads the first result as
  // soon as it arrives.
  StatusOr<std::future<CollectedList>> collector =
      startCollector(transcriber, duration, out);
  if (!collector.ok()) {
    return failWith(out, errors::kTranscriptionFailed,
                    errors::kTranscriptionFailedPrefix, collector.status());
  }

  // Segment records may appear during this call, since the collector writes to `out` from its own
  // thread.
  StatusOr<std::optional<double>> lastSample =
      analyzer->analyzeSequence(*audio.value());
  if (!lastSample.ok()) {
    return failWith(out, errors::kTranscriptionFailed,
                    errors::kTranscriptionFailedPrefix, lastSample.status());
  }
  // Without a last sample time there is no point to finalize up to, so the analysis is finished
  // through the end of the input instead.
  const Status finalized =
      lastSample.value().has_value()
          ? analyzer->finalizeAndFinish(*lastSample.value())
          : analyzer->finalizeAndFinishThroughEndOfInput();
  if (!finalized.ok()) {
    return failWith(out, errors::kTranscriptionFailed,
                    errors::kTranscriptionFailedPrefix, finalized);
  }

  // Blocks until the collector has set its value, which happens only once the result stream ends
  // or fails. Waiting before finalization could therefore hang. It also guarantees that every
  // segment record is written before the "done" record below, and that the two threads do not
  // write at the same time.
  CollectedList collected = collector.value().get();
  if (!collected.ok()) {
    return failWith(out, errors::kTranscriptionFailed,
                    errors::kTranscriptionFailedPrefix, collected.status());
  }

  out.emitJSON(
      doneRecord(localeText, duration, std::move(collected).value()));
  return ExitStatus::kSuccess;
}

}  // namespace orvo
