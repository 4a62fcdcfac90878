// Operating-system services the logic needs: the OS version and the
// version the recogniser requires, the user's preferred languages, and a
// file-system existence test.
//
// Abstract so it can be mocked out for tests.
#ifndef ORVO_ENGINE_PLATFORM_H_
#define ORVO_ENGINE_PLATFORM_H_

#include <compare>
#include <string>
#include <vector>

namespace orvo {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  friend auto operator<=>(const OsVersion&, const OsVersion&) = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The running operating system's version.
  virtual OsVersion osVersion() = 0;
  // The oldest version on which the recognition backend runs.
  virtual OsVersion minimumOsVersion() = 0;

  // The user's preferred languages, most preferred first, as identifier
  // texts; may be empty. Read afresh at each call.
  virtual std::vector<std::string> preferredLanguages() = 0;

  // Whether any file-system entry exists at `path`, following symbolic
  // links (a dangling link or a link loop does not exist).
  virtual bool fileExists(const std::string& path) = 0;
};

// The OS version as "major.minor.patch", always three components.
std::string osVersionString(Platform& platform);

// Whether the running OS is at least the backend's minimum version.
bool passesVersionGate(Platform& platform);

}  // namespace orvo

#endif  // ORVO_ENGINE_PLATFORM_H_
