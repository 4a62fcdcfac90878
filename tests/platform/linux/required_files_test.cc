// The files recognition needs beside the binary: where each is looked for,
// and what counts as found.
#include "platform/linux/required_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

// The order of the candidates matters because locate returns the first one that counts as found,
// so a file beside the binary wins over one in the library folder.
TEST(RequiredFilesTest, PrivateFilesAreLookedForBesideTheBinaryThenInTheLibraryFolder) {
  // The paths are compared as exact strings, so the step from bin to its sibling lib must already
  // be resolved: /opt/tool/bin has to give /opt/tool/lib/..., not /opt/tool/bin/../lib/....
  EXPECT_EQ(privateFileCandidates("/opt/tool/bin", "part.so"),
            (std::vector<std::string>{"/opt/tool/bin/part.so",
                                      "/opt/tool/lib/orvo-speech-transcriber/part.so"}));
  // Further folders come last, in the order given.
  EXPECT_EQ(privateFileCandidates("/usr/bin", "libpart.so", {"/usr/local/lib/x", "/srv/y"}),
            (std::vector<std::string>{"/usr/bin/libpart.so",
                                      "/usr/lib/orvo-speech-transcriber/libpart.so",
                                      "/usr/local/lib/x/libpart.so", "/srv/y/libpart.so"}));
  // A binary in the root folder: ".." of "/" is "/".
  EXPECT_EQ(privateFileCandidates("/", "part.so"),
            (std::vector<std::string>{"/part.so", "/lib/orvo-speech-transcriber/part.so"}));
}

TEST(RequiredFilesTest, TheMediaModuleAndTheVoskLibraryAreRequired) {
  const std::vector<RequiredFile> files = requiredFiles("/opt/tool/bin");
  // This stops the test on a wrong count, because the lines below index both entries and would
  // read past the end of a shorter list.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "orvo-speech-transcriber-media.so");
  EXPECT_EQ(files[0].candidates,
            privateFileCandidates("/opt/tool/bin", "orvo-speech-transcriber-media.so"));
  // The Vosk library may also be where scripts/setup.sh puts it.
  EXPECT_EQ(files[1].name, "libvosk.so");
  EXPECT_EQ(files[1].candidates,
            (std::vector<std::string>{"/opt/tool/bin/libvosk.so",
                                      "/opt/tool/lib/orvo-speech-transcriber/libvosk.so",
                                      "/usr/local/lib/orvo-speech-transcriber/libvosk.so"}));
}

TEST(RequiredFilesTest, OnlyARegularFileCountsAsFound) {
  testing::ScopedTempDir dir;
  const std::string regular = dir.writeFile("regular.so", "x");
  const std::string folder = dir.file("folder.so");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string link = dir.file("link.so");
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling.so");
  // symlink succeeds although its target does not exist, which gives a path that is present as a
  // link but leads nowhere when followed.
  ASSERT_EQ(::symlink(dir.file("gone.so").c_str(), dangling.c_str()), 0);
  const std::string missing = dir.file("missing.so");

  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<std::string> found;
  };
  // The value found is the candidate as it was given, not its resolved target: first_of_two
  // expects the path of the link, although that link points to regular.so. An unusable candidate
  // is skipped and the search goes on to the next one.
  const Case cases[] = {
      {"regular", {regular}, regular},
      {"first_of_two", {link, regular}, link},
      {"missing_then_regular", {missing, regular}, regular},
      {"folder_then_regular", {folder, regular}, regular},
      {"folder", {folder}, std::nullopt},
      {"dangling_symlink", {dangling}, std::nullopt},
      {"missing", {missing}, std::nullopt},
      {"no_candidates", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate({"part.so", c.candidates}), c.found);
  }

  // A file is missing when none of its candidates is found. c.so has a dangling link first but a
  // good link second, so it is not reported; d.so has no candidates at all, so it is. Names come
  // back in the order of the input.
  EXPECT_EQ(missingFiles({{"a.so", {regular}}, {"b.so", {missing, folder}},
                          {"c.so", {dangling, link}}, {"d.so", {}}}),
            (std::vector<std::string>{"b.so", "d.so"}));
  EXPECT_EQ(missingFiles({}), std::vector<std::string>{});
}

TEST(RequiredFilesTest, TheExecutableFolderIsTheRealOne) {
  const std::optional<std::string> dir = executableDir();
  ASSERT_TRUE(dir.has_value());
  // canonical follows the /proc/self/exe link to the running test binary, so the expected folder
  // holds wherever the test was built.
  EXPECT_EQ(*dir, std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

}  // namespace
}  // namespace orvo
