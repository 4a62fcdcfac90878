// Platform services on Linux.
#ifndef ORVO_PLATFORM_LINUX_LINUX_PLATFORM_H_
#define ORVO_PLATFORM_LINUX_LINUX_PLATFORM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform.h"

namespace orvo {

// The first three numbers of a kernel release ("6.1.0-28-amd64" gives
// 6.1.0, "6.12" gives 6.12.0); missing numbers are 0.
OsVersion parseKernelRelease(std::string_view release);

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The user's preferred languages by the POSIX/gettext rules: the
// colon-separated LANGUAGE list (only when the effective message locale is
// not C or POSIX), then the effective message locale (LC_ALL, else
// LC_MESSAGES, else LANG; an empty value counts as unset). Codesets and
// modifiers are stripped; empty, "C" and "POSIX" entries are dropped.
std::vector<std::string> preferredLanguagesFromEnvironment(const EnvLookup& getenv);

// The existence test of an input path: false only when stat() shows that
// nothing is there (ENOENT, ENOTDIR, a link loop). A path that cannot be
// tested (too long, a folder that may not be searched, an I/O error) counts
// as existing, so that opening it reports the real reason.
bool inputPathExists(const std::string& path);

std::unique_ptr<Platform> makeLinuxPlatform();

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LINUX_PLATFORM_H_
