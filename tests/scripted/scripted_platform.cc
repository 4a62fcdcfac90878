#include "scripted/scripted_platform.h"

#include <sys/stat.h>

#include <algorithm>

namespace orvo::scripted {

OsVersion ScriptedPlatform::osVersion() {
  log_->record("platform.osVersion");
  return script_.osVersion;
}

OsVersion ScriptedPlatform::minimumOsVersion() {
  log_->record("platform.minimumOsVersion");
  return script_.minimumOsVersion;
}

std::vector<std::string> ScriptedPlatform::preferredLanguages() {
  log_->record("platform.preferredLanguages");
  return script_.preferredLanguages;
}

bool ScriptedPlatform::fileExists(const std::string& path) {
  log_->record("platform.fileExists", path);
  if (script_.existingPaths) {
    const auto& paths = *script_.existingPaths;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace orvo::scripted
