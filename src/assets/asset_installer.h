// Making the language model of a locale present, with download progress.
#ifndef ORVO_ASSETS_ASSET_INSTALLER_H_
#define ORVO_ASSETS_ASSET_INSTALLER_H_

#include <chrono>
#include <functional>
#include <memory>

#include "engine/speech_engine.h"
#include "engine/status.h"
#include "output/json_writer.h"

namespace orvo {

inline constexpr char kToolErrorDomain[] = "OrvoSpeechTranscriber";
inline constexpr int kUnsupportedModelErrorCode = 1002;

// How the progress poller of a download runs. The defaults are the
// product's; tests shorten the interval and observe the poller's thread.
struct ProgressPollerOptions {
  // Pause between two readings of the progress.
  std::chrono::nanoseconds interval = std::chrono::milliseconds(400);
  // When set, called on the poller's thread before its first cancellation
  // test, and as the last thing the thread does (after its last use of the
  // writer and the progress). Both are copied into the poller.
  std::function<void()> onStart;
  std::function<void()> onEnd;
};

// Returns once the model of `locale` is installed, downloading it when
// needed and writing "downloading_model" status records meanwhile. Fails
// with the tool's own error (domain "OrvoSpeechTranscriber", code 1002) when
// no model exists for the locale, or with the engine's error unchanged.
//
// Engine calls, in this order and each at most once: assetStatus;
// reservedLocales (unless installed or unsupported); reserve (only when the
// locale is not among the reserved ones; its result and failure are
// ignored); assetInstallationRequest; the request's downloadAndInstall.
//
// During the download a detached poller thread reads the request's progress
// every `poller.interval` and writes a record whenever the whole-number
// percentage changes. It is cancelled, not waited for, when the download
// ends, so it can write one last record after this call has returned. It
// owns everything it uses except `out`.
// `out` must outlive any progress poller this call starts.
Status ensureAssetsInstalled(SpeechEngine& engine, JsonLineWriter& out,
                             const std::shared_ptr<SpeechTranscriber>& transcriber,
                             const Locale& locale);
Status ensureAssetsInstalled(SpeechEngine& engine, JsonLineWriter& out,
                             const std::shared_ptr<SpeechTranscriber>& transcriber,
                             const Locale& locale,
                             const ProgressPollerOptions& poller);

}  // namespace orvo

#endif  // ORVO_ASSETS_ASSET_INSTALLER_H_
