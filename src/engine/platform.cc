/*
 * Turns the platform's version into text and compares it with the minimum, major number first:
 * 15.9.0 is below 26.0.0.
 */
#include "engine/platform.h"

namespace orvo {

std::string osVersionString(Platform& platform) {
  const OsVersion v = platform.osVersion();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.patch);
}

bool passesVersionGate(Platform& platform) {
  return platform.osVersion() >= platform.minimumOsVersion();
}

}  // namespace orvo
