// The product under the limits a caller may set or meet: address-space
// and data limits (prlimit --as / --data), a tiny stack, few file
// descriptors, a very large model catalogue, a catalogue URL that names no
// file. Each run ends with its whole record sequence, the status that goes
// with it and nothing on standard error: a limit the run cannot live with
// ends it with a final error that says why, never with a crash or the
// message of a library.
//
// The limits are set through util-linux's prlimit; not under a sanitizer,
// whose own memory and stack needs make these limits meaningless.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/product_model_test.h"
#include "reliability/tool_run.h"

namespace orvo::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr long long kMiB = 1 << 20;

std::string bytesOption(const char* name, long long bytes) {
  return std::string("--") + name + "=" + std::to_string(bytes);
}

// The records of a whole successful run in `locale` of an input of
// `seconds`.
::testing::AssertionResult wholeDoneRun(const ToolRun& r, double seconds,
                                        const std::string& locale = "en-US") {
  if (auto ends = endsWithOneFinalRecord(r); !ends) return ends;
  if (r.run.exitCode != 0) return ::testing::AssertionFailure() << "exit " << r.run.exitCode;
  if (r.lines.size() < 3) return ::testing::AssertionFailure() << r.lines.size() << " records";
  if (r.lines[0] != preparingRecord(locale) || r.lines[1] != transcribingRecord(locale, seconds)) {
    return ::testing::AssertionFailure() << "the run does not start with its status records";
  }
  return doneRepeatsSegments(r.lines);
}

// en-US is decoded by the Vosk recognizer, in a host process started by
// the analysing one and processes forked from it, each under the whole
// limit (RLIMIT_AS and RLIMIT_DATA are per process). Measured with the
// small en-US model and its static graph: the host starts with 85 MiB of
// address space and 17 MiB of data; a decoding process peaks at 512 MiB of
// address space and 418 MiB of data; the host asks for 496 MiB and
// 435 MiB of room above what it starts with. Other locales are decoded by PocketSphinx in
// threads of the analysing process; the en-GB model of these tests is the
// Debian acoustic model with a three-word language model.
class LimitsTest : public ProductModelTest {
 protected:
  void SetUp() override {
    ProductModelTest::SetUp();
    if (IsSkipped()) return;
    if (underSanitizer()) GTEST_SKIP() << "process limits do not apply under a sanitizer";
  }

  // PocketSphinx for en-GB, its model installed (without a limit) from an
  // archive.
  ToolSetup sphinxSetup() {
    ToolSetup setup = productWithModel();
    const std::string tone = makeToneWav(setup.dir(), "install.wav", 0.5);
    const ToolRun installed = setup.run({"transcribe", "--locale", "en-GB", "--input", tone});
    EXPECT_EQ(installed.run.exitCode, 0) << installed.run;
    return setup;
  }
};

// Under an address-space or data limit that leaves room for one decoder
// the tool starts only as many decoders as fit: the transcript is the same
// as without a limit.
TEST_F(LimitsTest, MemoryLimitsThatLeaveRoomGiveTheSameTranscript) {
  testing::ScopedTempDir media;
  const std::string shortInput = makeLongSpeechWav(media, "short.wav", 1);
  const std::string longInput = makeLongSpeechWav(media, "long.wav", 6);
  const ToolSetup vosk = ToolSetup::product();
  const ToolSetup sphinx = sphinxSetup();
  struct Case {
    const char* name;
    const ToolSetup* setup;
    const char* locale;
    std::string limit;
    const std::string* input;
  };
  const Case kCases[] = {
      {"vosk_1_GiB_address_space_long_input", &vosk, "en-US", bytesOption("as", 1024 * kMiB),
       &longInput},
      // 512 MiB is the measured peak of a decoding process; the host asks
      // for 581.
      {"vosk_640_MiB_address_space", &vosk, "en-US", bytesOption("as", 640 * kMiB), &shortInput},
      // 418 MiB is the measured peak; the host asks for 452.
      {"vosk_480_MiB_data", &vosk, "en-US", bytesOption("data", 480 * kMiB), &shortInput},
      {"sphinx_1_GiB_address_space_long_input", &sphinx, "en-GB",
       bytesOption("as", 1024 * kMiB), &longInput},
      {"sphinx_512_MiB_address_space", &sphinx, "en-GB", bytesOption("as", 512 * kMiB),
       &shortInput},
      {"sphinx_400_MiB_address_space", &sphinx, "en-GB", bytesOption("as", 400 * kMiB),
       &shortInput},
      {"sphinx_256_MiB_data", &sphinx, "en-GB", bytesOption("data", 256 * kMiB), &shortInput},
  };
  // Without a limit.
  std::map<std::pair<const ToolSetup*, const std::string*>, ToolRun> references;
  for (const Case& c : kCases) {
    auto key = std::make_pair(c.setup, c.input);
    if (references.count(key) != 0) continue;
    ToolRun r = c.setup->run({"transcribe", "--locale", c.locale, "--input", *c.input});
    ASSERT_EQ(r.run.exitCode, 0) << r.run;
    ASSERT_GE(r.lines.size(), 2u) << r.run;
    references.emplace(key, std::move(r));
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolSetup setup = *c.setup;
    setup.setProcessLimits({c.limit});
    const ToolRun& reference = references.at(std::make_pair(c.setup, c.input));

    const ToolRun r = setup.run({"transcribe", "--locale", c.locale, "--input", *c.input});

    EXPECT_EQ(r.run.stderrText, "") << r.run;
    const double seconds = reference.lines[1].value("duration", 0.0);
    EXPECT_TRUE(wholeDoneRun(r, seconds, c.locale)) << r.run;
    EXPECT_EQ(r.lines.back(), reference.lines.back()) << r.run;
  }
}

// A limit below what one decoder needs ends the run as a transcription
// failure: for Vosk before the model loads (its BLAS would otherwise retry
// a failed mapping forever), with a message that says memory; for
// PocketSphinx when the recogniser's allocation fails.
TEST_F(LimitsTest, MemoryLimitsTooSmallForADecoderEndAsTranscriptionFailed) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "short.wav", 1);
  const ToolSetup vosk = ToolSetup::product();
  const ToolSetup sphinx = sphinxSetup();
  const std::string kVoskMemory =
      "re:本地转写失败：无法加载语音识别模型：en-US 的模型 vosk-model-small-en-us-0.15，"
      "系统模型文件夹：.+：内存不足：.+";
  struct Case {
    const ToolSetup* setup;
    const char* locale;
    std::string limit;
    std::string message;
  };
  const Case kCases[] = {
      // Address space: 300 MiB leaves less than the load needs (an address
      // space limit below the need made the load spin).
      {&vosk, "en-US", bytesOption("as", 300 * kMiB), kVoskMemory},
      // Data: 256 MiB reported a damaged model, 64 MiB made the load spin.
      {&vosk, "en-US", bytesOption("data", 256 * kMiB), kVoskMemory},
      {&vosk, "en-US", bytesOption("data", 64 * kMiB), kVoskMemory},
      // The en-GB decoder (a three-word language model) needs less than
      // the media module, which fails to map its libraries below about
      // 290 MiB of address space and 56 MiB of data (measured): these end
      // there.
      {&sphinx, "en-GB", bytesOption("as", 256 * kMiB), "re:本地转写失败：.+"},
      {&sphinx, "en-GB", bytesOption("data", 48 * kMiB), "re:本地转写失败：.+"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.limit);
    ToolSetup setup = *c.setup;
    setup.setProcessLimits({c.limit});

    const ToolRun r = setup.run({"transcribe", "--locale", c.locale, "--input", input});

    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    ASSERT_GE(r.lines.size(), 3u) << r.run;
    EXPECT_EQ(r.lines[0], preparingRecord(c.locale));
    EXPECT_EQ(r.lines[1].value("stage", ""), "transcribing");
    for (std::size_t i = 2; i + 1 < r.lines.size(); ++i) {
      EXPECT_EQ(r.lines[i].value("type", ""), "segment") << r.lines[i].dump();
    }
    EXPECT_TRUE(recordsMatch({r.lines.back()}, {errorRecord("transcription_failed", c.message)}))
        << r.run;
  }
}

// A 32 KiB stack (ulimit -s 32) is the main thread's stack and every
// thread's default: the tool runs its work on threads of its own size.
TEST_F(LimitsTest, TinyStackLimit) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "short.wav", 1);
  ToolSetup setup = ToolSetup::product();
  setup.setProcessLimits({bytesOption("as", 2048 * kMiB), "--stack=32768"});

  const ToolRun check = setup.run({"check"});
  EXPECT_EQ(check.run.exitCode, 0) << check.run;
  EXPECT_EQ(check.run.stderrText, "") << check.run;
  ASSERT_EQ(check.lines.size(), 1u) << check.run;
  EXPECT_EQ(check.lines[0]["available"], true) << check.run;

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input});
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_TRUE(wholeDoneRun(r, r.lines.size() > 1 ? r.lines[1].value("duration", 0.0) : 0)) << r.run;
}

// Five descriptors (ulimit -n 5) leave none for the model's files: the
// failure says so instead of calling the model damaged.
TEST_F(LimitsTest, TooFewFileDescriptorsAreNamed) {
  ToolSetup setup = ToolSetup::product();
  setup.setProcessLimits({bytesOption("as", 2048 * kMiB), "--nofile=5"});
  const std::string input = makeToneWav(setup.dir(), "in.wav", 0.5);

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input});

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_TRUE(recordsMatch(
      r.lines, {preparingRecord("en-US"), transcribingRecord("en-US", 0.5),
                errorRecord("transcription_failed",
                            "re:本地转写失败：无法加载语音识别模型：已达到进程可打开文件数的上限"
                            "（ulimit -n）.*")}))
      << r.run;
}

// Ten descriptors leave room for a few decoding processes, not for one
// per core (each chunk in decoding holds a socket pair for a moment):
// fewer decoders start and the transcript is the usual one.
TEST_F(LimitsTest, FewFileDescriptorsGiveTheSameTranscript) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "short.wav", 1);
  const ToolSetup unlimited = ToolSetup::product();
  const ToolRun reference = unlimited.run({"transcribe", "--locale", "en-US", "--input", input});
  ASSERT_EQ(reference.run.exitCode, 0) << reference.run;
  ToolSetup setup = ToolSetup::product();
  setup.setProcessLimits({bytesOption("as", 2048 * kMiB), "--nofile=10"});

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input});

  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.lines, reference.lines) << r.run;
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
}

// Many decoders asked for on few cores: no more than the cores start, and
// the transcript is the usual one.
TEST_F(LimitsTest, DecoderThreadsRequestAboveTheCores) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "short.wav", 1);
  const ToolSetup setup = ToolSetup::product();
  const ToolRun reference = setup.run({"transcribe", "--locale", "en-US", "--input", input});
  ASSERT_EQ(reference.run.exitCode, 0) << reference.run;
  testing::ChildOptions base;
  base.environment["ORVO_DECODER_THREADS"] = "64";

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, base);

  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.lines, reference.lines) << r.run;
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
}

// Catalogues: no process limit, so these also run under a sanitizer.
class CatalogueTest : public ProductModelTest {};

json catalogEntry(const std::string& locale, const std::string& url) {
  return {{"locale", locale},         {"url", url},
          {"sha256", std::string(64, 'a')}, {"size", 1000},
          {"acousticModel", "m/am"},  {"languageModel", "m/lm.bin"},
          {"dictionary", "m/dict"}};
}

// Three-letter language tags, `count` of them.
std::vector<std::string> manyLocales(std::size_t count) {
  std::vector<std::string> out;
  for (char a = 'a'; a <= 'z' && out.size() < count; ++a) {
    for (char b = 'a'; b <= 'z' && out.size() < count; ++b) {
      for (char c = 'a'; c <= 'z' && out.size() < count; ++c) out.push_back({a, b, c});
    }
  }
  return out;
}

// 16,000 user entries over the built-in list: check answers with all of
// them, well inside the safety timeout (the merge is linear).
TEST_F(CatalogueTest, LargeCatalogue) {
  json models = json::array();
  for (const std::string& locale : manyLocales(16000)) {
    models.push_back(catalogEntry(locale, "https://models.invalid/" + locale + ".tar.gz"));
  }
  const ToolSetup setup = ToolSetup::product(models);
  testing::ChildOptions base;
  base.timeout = milliseconds(15000);

  const ToolRun r = setup.run({"check"}, base);

  EXPECT_EQ(r.run.exitCode, 0) << r.run.exitCode;
  EXPECT_EQ(r.run.stderrText, "");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["available"], true);
  // en-US (installed) and the 16,000, but for the few three-letter codes
  // that are no language of their own ("und", "zxx", ...).
  const json& supported = r.lines[0]["supportedLocales"];
  EXPECT_GT(supported.size(), 15900u);
  EXPECT_NE(std::find(supported.begin(), supported.end(), "aaa"), supported.end());
  EXPECT_NE(std::find(supported.begin(), supported.end(), "en-US"), supported.end());
}

// A catalogue over 16 MiB is ignored as a whole: check answers as with no
// user catalogue at all.
TEST_F(CatalogueTest, CatalogueOver16MiBIsIgnored) {
  const ToolSetup setup = ToolSetup::product();
  const std::string path = setup.dir().file("config/orvo-speech-transcriber/catalog.json");
  fs::remove(path);
  const ToolRun plain = setup.run({"check"});
  ASSERT_EQ(plain.run.exitCode, 0) << plain.run;

  json doc = {{"includeBuiltin", false},
              {"models", json::array({catalogEntry("en-GB", "https://models.invalid/x.tar.gz")})},
              {"padding", std::string(16 * kMiB, ' ')}};
  std::ofstream(path) << doc.dump();
  ASSERT_GT(fs::file_size(path), static_cast<std::uintmax_t>(16 * kMiB));

  const ToolRun r = setup.run({"check"});

  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.lines, plain.lines) << r.run;
}

// A file:// URL that ends in "/" names a folder, no file: the failure
// shows the URL where it would show the file's name.
TEST_F(CatalogueTest, FileUrlOfAFolderIsNamedInTheFailure) {
  testing::ScopedTempDir folder;
  const std::string url = "file://" + folder.path() + "/";
  const ToolSetup setup = ToolSetup::product(json::array({catalogEntry("en-GB", url)}));
  const std::string input = makeToneWav(setup.dir(), "in.wav", 0.5);

  const ToolRun r = setup.run({"transcribe", "--locale", "en-GB", "--input", input});

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  ASSERT_GE(r.lines.size(), 2u) << r.run;
  EXPECT_EQ(r.lines.front(), preparingRecord("en-GB")) << r.run;
  for (std::size_t i = 1; i + 1 < r.lines.size(); ++i) {
    EXPECT_EQ(r.lines[i].value("stage", ""), "downloading_model") << r.lines[i].dump();
  }
  const std::string message = r.lines.back().value("message", "");
  EXPECT_EQ(r.lines.back().value("code", ""), "asset_install_failed") << r.run;
  EXPECT_NE(message.find(url), std::string::npos) << message;
  EXPECT_EQ(message.find("： 的"), std::string::npos) << message;
}

}  // namespace
}  // namespace orvo::reliability
