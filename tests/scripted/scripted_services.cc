/*
 * Wires the platform, engine and media services to one call log, so their calls land in a single
 * sequence. ScriptedServices owns the set for use in-process, while makeOwnedServices hands it to
 * the caller; both choose scripted or real media by the script's realMedia flag.
 */
#include "scripted/scripted_services.h"

#include <cassert>
#include <utility>

#ifdef ORVO_SCRIPTED_REAL_MEDIA
#include "platform/linux/media/ffmpeg_media.h"
#endif

namespace orvo::scripted {

bool realMediaAvailable() {
#ifdef ORVO_SCRIPTED_REAL_MEDIA
  return true;
#else
  return false;
#endif
}

std::unique_ptr<MediaReader> makeRecordingRealMedia(std::shared_ptr<CallLog> log) {
#ifdef ORVO_SCRIPTED_REAL_MEDIA
  return std::make_unique<RecordingMediaReader>(media::makeFfmpegMediaReader(),
                                                std::move(log));
#else
  (void)log;
  assert(false && "built without the real media reader");
  return nullptr;
#endif
}

// log_ has to stay declared above platform_ and engine_: members are built in declaration order,
// and both copy it here.
ScriptedServices::ScriptedServices(Script script)
    : platform_(std::move(script.platform), log_),
      engine_(std::move(script.engine), log_) {
  if (script.realMedia) {
    media_ = makeRecordingRealMedia(log_);
  } else {
    auto media = std::make_unique<ScriptedMediaReader>(std::move(script.media), log_);
    scriptedMedia_ = media.get();
    media_ = std::move(media);
  }
}

StatusOr<std::unique_ptr<ScriptedServices>> ScriptedServices::fromJson(
    const nlohmann::json& json) {
  StatusOr<Script> script = parseScript(json);
  if (!script.ok()) return script.status();
  // Checked before construction, since makeRecordingRealMedia would otherwise assert or, with
  // NDEBUG, return a null reader that media() dereferences.
  if (script.value().realMedia && !realMediaAvailable()) {
    return Status::Error("this build has no real media reader");
  }
  return std::make_unique<ScriptedServices>(std::move(script).value());
}

OwnedServices makeOwnedServices(Script script, std::shared_ptr<CallLog> log) {
  OwnedServices services;
  services.platform = std::make_unique<ScriptedPlatform>(std::move(script.platform), log);
  services.engine = std::make_unique<ScriptedEngine>(std::move(script.engine), log);
  if (script.realMedia) {
    services.media = makeRecordingRealMedia(log);
  } else {
    services.media = std::make_unique<ScriptedMediaReader>(std::move(script.media), log);
  }
  return services;
}

}  // namespace orvo::scripted
