/*
 * Answers platform queries from the script, logging each call first; only fileExists may look
 * beyond the script, at the real file system.
 */
#include "scripted/scripted_platform.h"

#include <sys/stat.h>

#include <cerrno>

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
  // A list that is set but empty makes every path missing, unlike nullopt.
  if (script_.existingPaths) {
    const auto& paths = *script_.existingPaths;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  // As the Linux platform tests it: only a path known to lead nowhere is
  // missing.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // A stat() refused with EACCES therefore counts as existing.
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}

}  // namespace orvo::scripted
