#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>

namespace orvo {

OsVersion parseKernelRelease(std::string_view release) {
  int parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int& part : parts) {
    bool any = false;
    long value = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      if (value < 100000000) value = value * 10 + (release[i] - '0');
      any = true;
      ++i;
    }
    if (!any) break;
    part = static_cast<int>(value);
    if (i >= release.size() || release[i] != '.') break;
    ++i;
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
      while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        addEntry(out, list.substr(start, end - start));
        start = end + 1;
      }
    }
    addEntry(out, messages);
  }
  return out;
}

std::unique_ptr<Platform> makeLinuxPlatform() {
  return std::make_unique<LinuxPlatform>();
}

}  // namespace orvo
