/*
 * Pins down how command-line arguments become options and where broken UTF-8 is repaired on the
 * way. Tables of inputs drive parseArgs and toValidUtf8 separately, and the last test chains
 * argumentVector into parseArgs. The program path is expected as the first element, so each table
 * row holds only what follows it and the loop puts a path in front.
 */
#include "app/cli_options.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Brackets keep argument borders visible in a failure message: one empty argument prints as [], an
// empty list prints nothing.
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

struct ParseCase {
  std::vector<std::string> args;  // after the program path
  std::string command;
  std::optional<std::string> input;
  std::optional<std::string> locale;
};

// The first argument is the command whatever it looks like, so "--input" "a.wav" gives the command
// "--input" and no input. An option takes the next argument as its value even if that starts with
// a dash, the last use of an option wins, and an option with nothing after it leaves the earlier
// value alone.
TEST(ParseArgsTest, FollowsTheOptionRules) {
  const std::optional<std::string> none;
  const ParseCase cases[] = {
      {{}, "check", none, none},
      {{"transcribe", "--input", "a.wav"}, "transcribe", "a.wav", none},
      {{"transcribe", "-i", "a.wav", "-l", "zh_CN"}, "transcribe", "a.wav", "zh_CN"},
      {{"transcribe", "extra", "--locale", "en-US", "--input", "a.wav"}, "transcribe", "a.wav", "en-US"},
      {{"transcribe", "--input", "a.wav", "--input", "b.wav"}, "transcribe", "b.wav", none},
      {{"transcribe", "--input", "a.wav", "--input"}, "transcribe", "a.wav", none},
      {{"transcribe", "--input", "--locale", "en-US"}, "transcribe", "--locale", none},
      {{"transcribe", "--input=a.wav"}, "transcribe", none, none},
      {{"transcribe", "a.wav"}, "transcribe", none, none},
      {{"--input", "a.wav"}, "--input", none, none},
      {{""}, "", none, none},
      {{"transcribe", "--input", ""}, "transcribe", "", none},
      {{"transcribe", "--input", "-a.wav"}, "transcribe", "-a.wav", none},
      {{"transcribe", "-l", "en-US", "--locale", "zh-CN"}, "transcribe", none, "zh-CN"},
      {{"transcribe", "--locale", "en-US", "-l"}, "transcribe", none, "en-US"},
      {{"transcribe", "--Input", "a.wav", "-I", "b.wav"}, "transcribe", none, none},
      {{"Check", "-i", "x"}, "Check", "x", none},
  };
  for (const ParseCase& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/orvo-speech-transcriber"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CLIOptions o = parseArgs(argv);
    EXPECT_EQ(o.command(), c.command) << show(c.args);
    EXPECT_EQ(o.inputPath(), c.input) << show(c.args);
    EXPECT_EQ(o.localeIdentifier(), c.locale) << show(c.args);
  }
}

TEST(ParseArgsTest, EmptyVectorIsCheck) {
  const CLIOptions o = parseArgs({});
  EXPECT_EQ(o.command(), "check");
  EXPECT_FALSE(o.inputPath().has_value());
  EXPECT_FALSE(o.localeIdentifier().has_value());
}

TEST(ToValidUtf8Test, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The first input is split into two literals because b is a hex digit and would otherwise become
  // part of the \xFF escape.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b.wav", "a" + r + "b.wav"},
      {"plain", "plain"},
      {"你好", "你好"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600 stays
      {"\xE4\xBD", r},                            // a cut sequence is one
      {"\xE4\xBDx", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                        // overlong: each byte
      {"\xED\xA0\x80", r + r + r},               // surrogate: each byte
      {"\xF4\x90\x80\x80", r + r + r + r},       // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUtf8(c.in), c.out) << show({c.in});
  }
}

// The path is opened with the caller's bytes; the command word and the
// locale are repaired before they are compared or shown.
TEST(ArgumentVectorTest, KeepsThePathBytesAndRepairsTheRest) {
  char a0[] = "prog";
  char a1[] = "tr\xFF";
  char a2[] = "--input";
  char a3[] = "x\xFEy";
  char a4[] = "-l";
  char a5[] = "en\xC0";
  // Built from writable arrays since argv holds char*, which string literals cannot initialise.
  // The count of 6 passed below leaves out the closing null pointer.
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  const std::vector<std::string> args = argumentVector(6, argv);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[3], "x\xFEy");
  const CLIOptions o = parseArgs(args);
  EXPECT_EQ(o.command(), "tr\xEF\xBF\xBD");
  EXPECT_EQ(o.inputPath(), "x\xFEy");
  EXPECT_EQ(o.localeIdentifier(), "en\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvo
