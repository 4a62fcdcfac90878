#include "assets/asset_installer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "locale/locale_choice.h"
#include "locale/locale_id.h"

namespace orvo {
namespace {

constexpr char kDownloadingStage[] = "downloading_model";
constexpr char kOpeningMessage[] = "首次使用该语言，正在下载系统离线语音模型…";

Record downloadingRecord(double progress, const std::string& localeText,
                         std::string message) {
  Record record;
  record["type"] = "status";
  record["stage"] = kDownloadingStage;
  record["progress"] = progress;
  record["locale"] = localeText;
  record["message"] = std::move(message);
  return record;
}

std::string pollerMessage(int percent) {
  return "正在下载系统离线语音模型 (" + std::to_string(percent) + "%)…";
}

// The whole-number percentage of `fraction`, halves away from zero, or
// nullopt when it falls outside 0..100 (NaN and infinities included).
std::optional<int> wholePercent(double fraction) {
  const double percent = std::round(fraction * 100.0);
  if (!(percent >= 0.0 && percent <= 100.0)) return std::nullopt;
  return static_cast<int>(percent);
}

// What the caller keeps of a poller: the means to cancel it. The poller
// holds the same object, so either side may go away first.
struct PollerControl {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable_any wake;
};

// Everything a poller thread uses, owned by that thread. `out` is the one
// exception: the caller guarantees it outlives the thread.
struct PollerTask {
  std::shared_ptr<const AssetProgress> progress;
  std::string localeText;
  JsonLineWriter* out;
  std::shared_ptr<PollerControl> control;
  ProgressPollerOptions options;
};

void runPoller(PollerTask task) {
  if (task.options.onStart) task.options.onStart();
  const std::stop_token stop = task.control->stop.get_token();
  int last = -1;
  while (!stop.stop_requested()) {
    const std::optional<int> percent =
        wholePercent(task.progress->fractionCompleted());
    if (percent && *percent != last) {
      // The record carries a fresh reading, not the one the percentage
      // came from.
      task.out->emitJSON(downloadingRecord(task.progress->fractionCompleted(),
                                           task.localeText,
                                           pollerMessage(*percent)));
      last = *percent;
    }
    std::unique_lock<std::mutex> lock(task.control->mu);
    // Returns early once a stop is requested; the loop test then ends us.
    task.control->wake.wait_for(lock, stop, task.options.interval,
                                [] { return false; });
  }
  std::function<void()> onEnd = std::move(task.options.onEnd);
  task = PollerTask{};
  if (onEnd) onEnd();
}

// Starts a detached poller. Returns its control, or nullptr when there is
// no progress to poll or no thread could be started; the download then
// simply goes on without progress records.
std::shared_ptr<PollerControl> startPoller(
    std::shared_ptr<const AssetProgress> progress, std::string localeText,
    JsonLineWriter& out, const ProgressPollerOptions& options) {
  if (progress == nullptr) return nullptr;
  auto control = std::make_shared<PollerControl>();
  PollerTask task{std::move(progress), std::move(localeText), &out, control,
                  options};
  try {
    std::thread(runPoller, std::move(task)).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return control;
}

bool isReserved(const std::vector<Locale>& reserved, const Locale& locale) {
  return std::any_of(reserved.begin(), reserved.end(), [&](const Locale& l) {
    return localeIdsMatch(l.identifier, locale.identifier);
  });
}

}  // namespace

Status ensureAssetsInstalled(SpeechEngine& engine, JsonLineWriter& out,
                             const std::shared_ptr<SpeechTranscriber>& transcriber,
                             const Locale& locale) {
  return ensureAssetsInstalled(engine, out, transcriber, locale,
                               ProgressPollerOptions{});
}

Status ensureAssetsInstalled(SpeechEngine& engine, JsonLineWriter& out,
                             const std::shared_ptr<SpeechTranscriber>& transcriber,
                             const Locale& locale,
                             const ProgressPollerOptions& poller) {
  const ModuleList modules{transcriber};
  const std::string localeText = normalizeLocaleId(locale.identifier);

  switch (engine.assetStatus(modules)) {
    case AssetStatus::kInstalled:
      return Status::Ok();
    case AssetStatus::kUnsupported:
      return Status::Error("当前系统不支持语言模型：" + localeText,
                           kToolErrorDomain, kUnsupportedModelErrorCode);
    case AssetStatus::kSupported:
    case AssetStatus::kDownloading:
      break;
  }

  if (!isReserved(engine.reservedLocales(), locale)) {
    // A reservation that fails or is refused does not stop the
    // installation: the request below decides.
    (void)engine.reserve(locale);
  }

  StatusOr<std::unique_ptr<AssetInstallationRequest>> request =
      engine.assetInstallationRequest(modules);
  if (!request.ok()) return request.status();
  if (request.value() == nullptr) return Status::Ok();

  out.emitJSON(downloadingRecord(0, localeText, kOpeningMessage));
  const std::shared_ptr<PollerControl> control =
      startPoller(request.value()->progress(), localeText, out, poller);
  const Status installed = request.value()->downloadAndInstall();
  if (control != nullptr) control->stop.request_stop();
  return installed;
}

}  // namespace orvo
