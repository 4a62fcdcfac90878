// Arguments that are not valid UTF-8 and locales that are not identifiers
// (very long, control characters, only punctuation). Each maximal
// ill-formed byte sequence of an argument becomes one U+FFFD before it can
// reach a record; a locale that names nothing falls through to the default
// choice; every line stays one valid JSON object. Through the scripted
// binary (where the engine's calls show what the locale rules were given)
// and the product binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/tool_run.h"

namespace orvo::reliability {
namespace {

using nlohmann::json;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// en_US and zh_CN supported; the only equivalence the engine knows is
// zh-CN, so a request that matches nothing ends at the first fallback.
json localeScript() {
  return json::parse(R"({
    "engine": {"supportedLocales": ["en_US", "zh_CN"], "installedLocales": ["zh_CN"],
               "equivalents": {"zh-CN": "zh_CN"}},
    "platform": {"existingPaths": "real"},
    "media": "real"
  })");
}

struct LocaleCase {
  const char* name;
  std::string locale;
  // The scripted engine: the locale chosen, and the text first handed to
  // the equivalence query (the request trimmed, after UTF-8 repair).
  std::string chosen;
  std::string asked;
};

std::vector<LocaleCase> localeCases() {
  const std::string longText(100000, 'x');
  return {
      {"hundred_thousand_letters", longText, "zh-CN", longText},
      {"long_text_after_a_language", "en-" + longText, "en-US", "en-" + longText},
      {"control_characters", "\x01\x02\x1b[31m\x7f", "zh-CN", "\x01\x02\x1b[31m\x7f"},
      {"white_space_and_line_breaks_around", "\n\t en_US \r\n", "en-US", "en_US"},
      {"line_separator_around",
       "\xE2\x80\xA8"
       "en_US"
       "\xE2\x80\xA8",
       "en-US", "en_US"},
      // "auto": no request, so the first query is the first fallback.
      {"ideographic_space_around_auto", "AUTO\xE3\x80\x80", "zh-CN", "zh-CN"},
      {"only_punctuation", "!?.,;:'\"()[]{}", "zh-CN", "!?.,;:'\"()[]{}"},
      {"only_hyphens", "---", "zh-CN", "---"},
      {"only_an_underscore", "_", "zh-CN", "_"},
      {"invalid_byte", "en\xFF", "zh-CN", "en" + kReplacement},
      {"overlong_encoding", "\xC0\xAF", "zh-CN", kReplacement + kReplacement},
      {"encoded_surrogate", "\xED\xA0\x80", "zh-CN", kReplacement + kReplacement + kReplacement},
      {"sequence_cut_short_after_a_language", "zh-\xE4\xBD", "zh-CN", "zh-" + kReplacement},
  };
}

class ArgumentsTest : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    if (GetParam() == Tool::kProduct && librivoxSamples().empty()) {
      GTEST_SKIP() << "needs the Debian en-US model";
    }
  }
};

// The input is a directory, so that each run ends right after the two
// records that carry the locale, without loading a model.
TEST_P(ArgumentsTest, OddLocalesChooseALocaleAndKeepEveryRecordValid) {
  for (const LocaleCase& c : localeCases()) {
    SCOPED_TRACE(c.name);
    const ToolSetup setup = ToolSetup::make(GetParam(), localeScript());
    const std::string input = setup.dir().file("folder");
    std::filesystem::create_directory(input);

    const ToolRun r = setup.run({"transcribe", "--input", input, "--locale", c.locale});

    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    // The product has only its Debian en-US model.
    const std::string chosen = GetParam() == Tool::kScripted ? c.chosen : "en-US";
    EXPECT_TRUE(recordsMatch(
        r.lines, {preparingRecord(chosen), transcribingRecord(chosen, 0),
                  errorRecord("transcription_failed",
                              "本地转写失败：无法读取音频文件（不是普通文件，而是目录）")}))
        << r.run;
    if (GetParam() == Tool::kScripted) {
      EXPECT_EQ(r.callArg("engine.supportedLocale").value_or("<none>"), c.asked);
    } else {
      EXPECT_EQ(setup.storeNames(), std::vector<std::string>{});
    }
  }
}

struct CommandCase {
  const char* name;
  std::string command;
  std::string shown;
};

TEST_P(ArgumentsTest, CommandWordsThatAreNotUtf8AreRepairedInTheError) {
  const std::string longWord(100000, 'c');
  const CommandCase kCases[] = {
      {"invalid_byte_first",
       "\xFF"
       "check",
       kReplacement + "check"},
      {"invalid_byte_inside",
       "tr\xC3"
       "anscribe",
       "tr" + kReplacement + "anscribe"},
      {"beyond_u10ffff", "\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"sequence_cut_short",
       "\xE4\xBD"
       "x",
       kReplacement + "x"},
      {"control_characters_and_line_feed", "a\x01\x1b[0m\nb", "a\x01\x1b[0m\nb"},
      {"slash_and_quotes", "/\"\\'", "/\"\\'"},
      {"hundred_thousand_letters", longWord, longWord},
  };
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolSetup setup = ToolSetup::make(GetParam(), localeScript());
    const ToolRun r = setup.run({c.command, "--input", "x.wav"});
    ASSERT_TRUE(r.run.exited()) << r.run;
    EXPECT_EQ(r.run.exitCode, 2) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_EQ(std::count(r.run.stdoutText.begin(), r.run.stdoutText.end(), '\n'), 1) << r.run;
    EXPECT_TRUE(recordsMatch(r.lines, {errorRecord("unknown_command", "不支持的命令：" + c.shown)}))
        << r.run;
  }
}

// An input path is opened with the caller's bytes: a file whose name is
// not UTF-8 is the file transcribed, and a file whose name is the repaired
// text is never read in its place.
TEST_P(ArgumentsTest, InputPathThatIsNotUtf8NamesExactlyThatFile) {
  const std::string rawName =
      "a\xFF"
      "b.wav";
  const std::string repairedName = "a" + kReplacement + "b.wav";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made in the folder, each a tone
    bool found;
  };
  const Case kCases[] = {
      {"the_file_named", {rawName}, true},
      {"only_the_repaired_name_exists", {repairedName}, false},
      {"both_exist", {rawName, repairedName}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolSetup setup = ToolSetup::make(GetParam(), localeScript());
    for (const std::string& file : c.files) makeToneWav(setup.dir(), file, 0.5);
    // The repaired twin, when there is one, is not audio: reading it would
    // fail the run.
    if (c.files.size() == 2) writeBytes(setup.dir().file(repairedName), "not audio");
    const std::string input = setup.dir().file(rawName);

    const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input});

    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    if (c.found) {
      EXPECT_TRUE(recordsMatch(r.lines, {preparingRecord("en-US"), transcribingRecord("en-US", 0.5),
                                         emptyDoneRecord("en-US", 0.5)}))
          << r.run;
    } else {
      EXPECT_TRUE(recordsMatch(r.lines, {errorRecord("file_not_found", "找不到待转录的音频文件")}))
          << r.run;
    }
  }
}

// Junk among the arguments of check changes nothing.
TEST_P(ArgumentsTest, CheckIgnoresArgumentsThatAreNotUtf8) {
  const ToolSetup setup = ToolSetup::make(GetParam(), localeScript());
  const ToolRun plain = setup.run({"check"});
  const ToolRun junk =
      setup.run({"check", "\xFF\xFE", "--input", "\xC0", "--locale", "\x01\xED\xA0\x80"});
  ASSERT_EQ(plain.run.exitCode, 0) << plain.run;
  EXPECT_EQ(junk.run.exitCode, 0) << junk.run;
  EXPECT_EQ(junk.run.stderrText, "") << junk.run;
  EXPECT_EQ(junk.lines, plain.lines) << junk.run;
  EXPECT_EQ(junk.lines.size(), 1u) << junk.run;
}

INSTANTIATE_TEST_SUITE_P(Tools, ArgumentsTest, ::testing::Values(Tool::kScripted, Tool::kProduct),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           return info.param == Tool::kScripted ? "Scripted" : "Product";
                         });

}  // namespace
}  // namespace orvo::reliability
