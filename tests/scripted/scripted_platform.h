// A Platform that answers from a script and records every call.
//
// Recorded calls (name: arg): platform.osVersion,
// platform.minimumOsVersion, platform.preferredLanguages: none;
// platform.fileExists: the path.
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_PLATFORM_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_PLATFORM_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform.h"
#include "scripted/call_log.h"

namespace orvo::scripted {

struct PlatformScript {
  OsVersion osVersion{26, 0, 0};
  OsVersion minimumOsVersion{26, 0, 0};
  std::vector<std::string> preferredLanguages;
  // The paths at which an entry exists, compared as exact texts; nullopt
  // asks the real file system (stat(), following symbolic links).
  std::optional<std::vector<std::string>> existingPaths;
};

class ScriptedPlatform final : public Platform {
 public:
  explicit ScriptedPlatform(PlatformScript script = {},
                            std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : script_(std::move(script)), log_(std::move(log)) {}

  // Changes apply from the next call on.
  PlatformScript& script() { return script_; }
  CallLog& log() { return *log_; }

  OsVersion osVersion() override;
  OsVersion minimumOsVersion() override;
  std::vector<std::string> preferredLanguages() override;
  bool fileExists(const std::string& path) override;

 private:
  PlatformScript script_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_PLATFORM_H_
