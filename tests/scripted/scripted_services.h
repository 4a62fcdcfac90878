// The three scripted services together, sharing one call log.
//
// Example:
//   ScriptedServices world(parseScript(R"({"engine": {...}})"_json).value());
//   handleCheck(world.services(), out);
//   EXPECT_FALSE(world.log().contains("engine.supportedLocales"));
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_SERVICES_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_SERVICES_H_

#include <memory>

#include "engine/media.h"
#include "engine/services.h"
#include "engine/status.h"
#include "scripted/call_log.h"
#include "scripted/script_json.h"
#include "scripted/scripted_engine.h"
#include "scripted/scripted_media.h"
#include "scripted/scripted_platform.h"

namespace orvo::scripted {

// Whether this build can wire the real media reader in ("media": "real").
bool realMediaAvailable();

// The real media reader behind a RecordingMediaReader on `log`.
// REQUIRES: realMediaAvailable()
std::unique_ptr<MediaReader> makeRecordingRealMedia(std::shared_ptr<CallLog> log);

class ScriptedServices {
 public:
  // REQUIRES: !script.realMedia || realMediaAvailable()
  explicit ScriptedServices(Script script = {});
  ScriptedServices(const ScriptedServices&) = delete;
  ScriptedServices& operator=(const ScriptedServices&) = delete;

  // Fails when the script is malformed or asks for real media that this
  // build lacks.
  static StatusOr<std::unique_ptr<ScriptedServices>> fromJson(
      const nlohmann::json& script);

  CallLog& log() { return *log_; }
  ScriptedEngine& engine() { return engine_; }
  ScriptedPlatform& platform() { return platform_; }
  // nullptr when the script asked for real media.
  ScriptedMediaReader* scriptedMedia() { return scriptedMedia_; }
  MediaReader& media() { return *media_; }

  // Valid while this object lives.
  Services services() { return Services{platform_, engine_, *media_}; }

 private:
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  ScriptedPlatform platform_;
  ScriptedEngine engine_;
  std::unique_ptr<MediaReader> media_;
  ScriptedMediaReader* scriptedMedia_ = nullptr;
};

// Services for a process, all recording into `log`.
// REQUIRES: !script.realMedia || realMediaAvailable()
OwnedServices makeOwnedServices(Script script, std::shared_ptr<CallLog> log);

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_SERVICES_H_
