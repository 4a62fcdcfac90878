/*
 * Checks the Linux platform layer in two ways: pure functions get tables of inputs, and the real
 * Platform object from makeLinuxPlatform is asked about the running machine and a temporary
 * directory. Kernel release text becomes a three-part version, environment variables become an
 * ordered language list through a lookup function, and file checks go through the file system
 * itself. The tests share no state.
 */
#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(ParseKernelReleaseTest, TakesTheFirstThreeNumbers) {
  const struct {
    const char* release;
    OsVersion version;
  } cases[] = {
      {"6.1.0-28-amd64", {6, 1, 0}},
      {"6.12", {6, 12, 0}},
      {"5.15.167.4-microsoft-standard-WSL2", {5, 15, 167}},
      {"4.19.0", {4, 19, 0}},
      {"6", {6, 0, 0}},
      {"6.8.0-rc3", {6, 8, 0}},
      {"", {0, 0, 0}},
      {"weird", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseKernelRelease(c.release), c.version) << c.release;
  }
}

TEST(LinuxPlatformTest, PassesTheGateAndReportsThreeComponents) {
  std::unique_ptr<Platform> platform = makeLinuxPlatform();
  EXPECT_TRUE(passesVersionGate(*platform));
  const std::string v = osVersionString(*platform);
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

TEST(LinuxPlatformTest, FileExistsFollowsLinks) {
  char dirTemplate[] = "/tmp/orvo-platform-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string file = dir + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/good").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), (dir + "/dangling").c_str()), 0);
  // A link to itself can never be resolved, so it must count as absent like the dangling one.
  ASSERT_EQ(::symlink((dir + "/loop").c_str(), (dir + "/loop").c_str()), 0);

  std::unique_ptr<Platform> platform = makeLinuxPlatform();
  EXPECT_TRUE(platform->fileExists(file));
  EXPECT_TRUE(platform->fileExists(dir));
  EXPECT_TRUE(platform->fileExists(dir + "/good"));
  EXPECT_FALSE(platform->fileExists(dir + "/dangling"));
  EXPECT_FALSE(platform->fileExists(dir + "/loop"));
  EXPECT_FALSE(platform->fileExists(dir + "/missing"));

  for (const char* name : {"/good", "/dangling", "/loop", "/file"}) {
    ::unlink((dir + name).c_str());
  }
  ::rmdir(dir.c_str());
}

struct EnvCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> languages;
};

TEST(PreferredLanguagesTest, FollowsGettextRules) {
  // The locale comes from the first non-empty of LC_ALL, LC_MESSAGES and LANG. C or POSIX there
  // empties the result even if LANGUAGE is set; otherwise the LANGUAGE entries come first and the
  // locale last, as in fr_FR, de, en, en_US.
  const EnvCase cases[] = {
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr:de"}}, {}},
      {{}, {}},
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh_CN"}},
      {{{"LANG", "zh_CN.UTF-8@pinyin"}}, {"zh_CN"}},
      {{{"LANG", "de_DE@euro"}}, {"de_DE"}},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr_FR:de::en"}}, {"fr_FR", "de", "en", "en_US"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, {"ja_JP"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LC_ALL", "ko_KR"}}, {"ko_KR"}},
      {{{"LANG", "en_US"}, {"LC_ALL", ""}}, {"en_US"}},
      {{{"LANG", "en_US"}, {"LC_ALL", "POSIX"}, {"LANGUAGE", "fr"}}, {}},
      {{{"LANG", "en_US"}, {"LANGUAGE", "C:POSIX:fr.UTF-8"}}, {"fr", "en_US"}},
      {{{"LANG", "en_US"}, {"LANGUAGE", ""}}, {"en_US"}},
  };
  for (const EnvCase& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    // An unset name gives nullptr, as getenv does, which keeps it distinct from a variable set to
    // an empty string. The pointer stays valid because c.env outlives the call.
    const auto lookup = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(preferredLanguagesFromEnvironment(lookup), c.languages) << shown;
  }
}

}  // namespace
}  // namespace orvo
