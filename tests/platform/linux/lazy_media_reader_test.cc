// The lazily loaded media reader: where it looks for the module, how it
// fails when no candidate is usable, and that a found module reads audio.
#include "platform/linux/lazy_media_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

// The failure tests pass this path too, yet they need no such file: the module fails to load
// before the path could matter. Only the test that really decodes skips when it is absent.
constexpr char kLibrivoxWav[] =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Only the text of the paths is computed here, so nothing needs to exist under /opt/tool. The
// vectors compare element by element, which pins the search order as well as the two names.
TEST(LazyMediaReaderTest, LooksBesideTheBinaryThenInThePrivateLibraryFolder) {
  EXPECT_EQ(LazyMediaReader::modulePathsFor("/opt/tool/bin/orvo-speech-transcriber"),
            (std::vector<std::string>{
                "/opt/tool/bin/orvo-speech-transcriber-media.so",
                "/opt/tool/lib/orvo-speech-transcriber/orvo-speech-transcriber-media.so"}));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> paths;
  // Texts the description holds after its Chinese start.
  std::vector<std::string> details;
};

// Each case must fail through both calls: nullopt from containerDuration, which has no room for a
// reason, and a described error from openAudioFile.
TEST(LazyMediaReaderTest, NoUsableModuleFailsEveryCallWithTheSameChineseDescription) {
  testing::ScopedTempDir dir;
  const std::string missing = dir.path() + "/orvo-speech-transcriber-media.so";
  const std::string notElf = dir.path() + "/not-elf.so";
  {
    std::FILE* f = std::fopen(notElf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a shared object\n", f);
    std::fclose(f);
  }
  const FailureCase cases[] = {
      {"missing", {missing}, {missing, "No such file or directory"}},
      // The candidate that exists is the one worth reporting.
      {"missing_then_not_elf", {missing, notElf}, {notElf}},
      {"no_entry_points",
       {ORVO_TEST_MODULE_WITHOUT_ENTRY_POINTS},
       {ORVO_TEST_MODULE_WITHOUT_ENTRY_POINTS, "not an audio decoding module",
        "orvo_media_module_abi_version"}},
      {"other_abi_version",
       {ORVO_TEST_MODULE_OF_OTHER_ABI},
       {ORVO_TEST_MODULE_OF_OTHER_ABI, "module ABI version 999, expected 1"}},
      {"no_candidates", {}, {"no path to look for the module at"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LazyMediaReader reader(c.paths);
    EXPECT_EQ(reader.containerDuration(kLibrivoxWav), std::nullopt);
    // The second attempt shows that a failed load leaves the reader able to give its reason again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const StatusOr<std::unique_ptr<AudioFile>> audio = reader.openAudioFile(kLibrivoxWav);
      ASSERT_FALSE(audio.ok());
      const std::string description = audio.status().description();
      // rfind from position 0 can match only at the start, so this is a prefix test; text that
      // occurs later gives npos, not 0.
      EXPECT_EQ(description.rfind("无法加载音频解码模块：", 0), 0u) << description;
      for (const std::string& detail : c.details) {
        EXPECT_NE(description.find(detail), std::string::npos)
            << "lacks \"" << detail << "\": " << description;
      }
    }
  }
}

TEST(LazyMediaReaderTest, UsesTheFirstCandidateThatLoadsAndReadsAudio) {
  if (!fileExists(kLibrivoxWav)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  // The first candidate does not exist and the second loads without offering the entry points, so
  // success proves that the search goes past both kinds of failure to the third.
  LazyMediaReader reader({"/nonexistent/orvo-speech-transcriber-media.so",
                          ORVO_TEST_MODULE_WITHOUT_ENTRY_POINTS, ORVO_TEST_MEDIA_MODULE});
  const std::optional<double> duration = reader.containerDuration(kLibrivoxWav);
  ASSERT_TRUE(duration.has_value());

  StatusOr<std::unique_ptr<AudioFile>> audio = reader.openAudioFile(kLibrivoxWav);
  ASSERT_TRUE(audio.ok()) << audio.status().description();
  EXPECT_EQ(audio.value()->sampleRate(), 16000);
  StatusOr<std::unique_ptr<PcmReader>> pcm = audio.value()->openPcm(16000);
  ASSERT_TRUE(pcm.ok()) << pcm.status().description();
  std::vector<std::int16_t> buffer(4096);
  std::int64_t samples = 0;
  for (;;) {
    const StatusOr<std::size_t> got = pcm.value()->read(buffer.data(), buffer.size());
    ASSERT_TRUE(got.ok()) << got.status().description();
    if (got.value() == 0) break;
    samples += static_cast<std::int64_t>(got.value());
  }
  // The samples decoded at 16000 Hz are turned into seconds and held against the container's own
  // figure; 0.01 s allows 160 samples of difference.
  EXPECT_NEAR(static_cast<double>(samples) / 16000, *duration, 0.01);

  // A missing file is the FFmpeg reader's own failure, not a loading one.
  const StatusOr<std::unique_ptr<AudioFile>> missing =
      reader.openAudioFile("/nonexistent/input.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().description().find("无法加载音频解码模块"), std::string::npos)
      << missing.status().description();
}

TEST(LazyMediaReaderTest, ThreadsThatStartTogetherShareOneLoad) {
  // Run under ThreadSanitizer this shows a load that is not synchronised;
  // the module of another ABI traps if its factory is ever called.
  LazyMediaReader reader({"/nonexistent/orvo-speech-transcriber-media.so",
                          ORVO_TEST_MODULE_OF_OTHER_ABI});
  constexpr int kThreads = 8;
  // One slot per thread, sized beforehand: the threads write to distinct elements and the vector
  // never reallocates, so no lock is needed.
  std::vector<std::string> descriptions(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, i] {
      const StatusOr<std::unique_ptr<AudioFile>> audio = reader.openAudioFile(kLibrivoxWav);
      descriptions[i] = audio.ok() ? "opened" : audio.status().description();
    });
  }
  for (std::thread& t : threads) t.join();
  // Checking the first text against the ABI message matters, since eight threads that all wrote
  // "opened" would also agree with each other.
  EXPECT_NE(descriptions[0].find("module ABI version 999"), std::string::npos) << descriptions[0];
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(descriptions[i], descriptions[0]) << "thread " << i;
  }
}

}  // namespace
}  // namespace orvo
