/*
 * Answers questions about the host by asking the system afresh on each call; LinuxPlatform keeps
 * no state of its own. The kernel version goes from uname() through parseKernelRelease(), and the
 * language list is built from environment variables by way of addEntry(), which cleans and filters
 * each entry. Path checks rest on stat() and the errno it leaves.
 */
#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace orvo {

OsVersion parseKernelRelease(std::string_view release) {
  int parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* const end = p + release.size();
  for (int& part : parts) {
    // from_chars would take a sign too.
    if (p == end || *p < '0' || *p > '9') break;
    auto [stop, error] = std::from_chars(p, end, part);
    // A number too large for an int is read as the largest one.
    if (error == std::errc::result_out_of_range) part = std::numeric_limits<int>::max();
    // On overflow from_chars leaves `part` alone but still moves `stop` past all the digits, so
    // parsing resumes at the next dot.
    p = stop;
    if (p == end || *p != '.') break;
    ++p;
  }
  return {parts[0], parts[1], parts[2]};
}

namespace {

const char* nonEmpty(const char* value) {
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// "zh_CN.UTF-8@pinyin" gives "zh_CN".
std::string stripCodesetAndModifier(std::string_view entry) {
  const std::size_t cut = entry.find_first_of(".@");
  // Without a codeset or modifier `cut` is npos, and substr() then takes the whole entry.
  return std::string(entry.substr(0, cut));
}

bool isCOrPosix(std::string_view name) { return name == "C" || name == "POSIX"; }

void addEntry(std::vector<std::string>& out, std::string_view entry) {
  std::string id = stripCodesetAndModifier(entry);
  if (id.empty() || isCOrPosix(id)) return;
  out.push_back(std::move(id));
}

class LinuxPlatform final : public Platform {
 public:
  OsVersion osVersion() override {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return parseKernelRelease(u.release);
  }

  // The Linux recogniser runs on any kernel.
  OsVersion minimumOsVersion() override { return {0, 0, 0}; }

  std::vector<std::string> preferredLanguages() override {
    return preferredLanguagesFromEnvironment(
        [](const char* name) { return std::getenv(name); });
  }

  bool fileExists(const std::string& path) override { return inputPathExists(path); }
};

}  // namespace

bool inputPathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // stat() follows links, so a link whose target is gone gives ENOENT and counts as missing.
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}

std::vector<std::string> preferredLanguagesFromEnvironment(const EnvLookup& getenv) {
  const char* messages = nonEmpty(getenv("LC_ALL"));
  if (messages == nullptr) messages = nonEmpty(getenv("LC_MESSAGES"));
  if (messages == nullptr) messages = nonEmpty(getenv("LANG"));

  std::vector<std::string> out;
  // An unset message locale is the C locale, for which gettext ignores
  // LANGUAGE.
  const bool cLocale =
      messages == nullptr || isCOrPosix(stripCodesetAndModifier(messages));
  if (!cLocale) {
    if (const char* language = nonEmpty(getenv("LANGUAGE"))) {
      std::string_view list(language);
      std::size_t start = 0;
      // With "de:fr" `start` goes 0, 3, 6 and the loop ends past size 5. A trailing colon yields
      // one last empty entry, which addEntry() drops.
      while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        addEntry(out, list.substr(start, end - start));
        start = end + 1;
      }
    }
    // Duplicates are kept: LANGUAGE "de:en" with LANG "de_DE.UTF-8" gives de, en, de_DE.
    addEntry(out, messages);
  }
  return out;
}

std::unique_ptr<Platform> makeLinuxPlatform() {
  return std::make_unique<LinuxPlatform>();
}

}  // namespace orvo
