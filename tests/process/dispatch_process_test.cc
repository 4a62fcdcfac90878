// The command line, the version gate and dispatch end to end: exact records,
// exit statuses and an empty standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/scripted_process.h"
#include "support/records.h"
#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

using nlohmann::json;
using scripted::runScripted;
using scripted::ScriptedProcessRun;
using testing::errorRecord;

// Checks which command lines are accepted, and that the version gate decides before the command
// line is judged. Two scripts, one at the minimum version and one below it, are run with a table
// of arguments, with no arguments, and with a range of versions patched in. Results are compared
// by exit status, the single output record and, for refused lines, the absence of engine calls.
// Failure messages print the arguments in brackets, so that an empty one still shows as [].
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

// An engine on which nothing may be asked before dispatch has decided.
const char* const kNewSystem = R"({
  "engine": {"id": "cmu-pocketsphinx", "supportedLocales": ["en_US"], "installedLocales": ["en_US"]},
  "platform": {"osVersion": "26.0.0", "minimumOsVersion": "26.0.0", "existingPaths": []}})";
// Here a.wav exists and the engine has its locale installed, so a refused transcribe can only be
// due to the version.
const char* const kOldSystem = R"({
  "engine": {"id": "cmu-pocketsphinx", "supportedLocales": ["en_US"], "installedLocales": ["en_US"]},
  "platform": {"osVersion": "15.7.1", "minimumOsVersion": "26.0.0", "existingPaths": ["a.wav"]}})";

struct DispatchCase {
  const char* script;
  std::vector<std::string> args;
  int status;
  json line;
};

// Status 2 marks a command line that cannot be used, status 1 a system that is too old. The
// old-system rows fix the order: transcribe without input and the unknown bogus both give
// requires_macos_26 there, not their own errors.
TEST(DispatchProcessTest, UnusableCommandLinesAndTheGate) {
  const std::string requires26 = "本地离线转写需要 macOS 26 或更高版本";
  const std::string missing = "缺少 --input 音频文件路径";
  // An empty --input value counts as missing, and command names are case-sensitive. The first
  // argument is always taken as the command, even --input or an empty string; the latter is not
  // the same as no arguments. The byte FF is not valid UTF-8 and must come back as U+FFFD (EF BF
  // BD), since JSON text has to be valid UTF-8.
  const DispatchCase cases[] = {
      {kNewSystem, {"transcribe"}, 2, errorRecord("missing_input", missing)},
      {kNewSystem, {"transcribe", "--input"}, 2, errorRecord("missing_input", missing)},
      {kNewSystem, {"transcribe", "--input", ""}, 2, errorRecord("missing_input", missing)},
      {kNewSystem, {"transcribe", "-l", "en-US"}, 2, errorRecord("missing_input", missing)},
      {kNewSystem, {"Check"}, 2, errorRecord("unknown_command", "不支持的命令：Check")},
      {kNewSystem, {"TRANSCRIBE", "--input", "a.wav"}, 2,
       errorRecord("unknown_command", "不支持的命令：TRANSCRIBE")},
      {kNewSystem, {"--input", "a.wav"}, 2, errorRecord("unknown_command", "不支持的命令：--input")},
      {kNewSystem, {""}, 2, errorRecord("unknown_command", "不支持的命令：")},
      {kNewSystem, {"--help"}, 2, errorRecord("unknown_command", "不支持的命令：--help")},
      {kNewSystem, {"a/b\xFF"}, 2,
       errorRecord("unknown_command", "不支持的命令：a/b\xEF\xBF\xBD")},
      {kOldSystem, {"transcribe"}, 1, errorRecord("requires_macos_26", requires26)},
      {kOldSystem, {"transcribe", "--input", "a.wav"}, 1, errorRecord("requires_macos_26", requires26)},
      {kOldSystem, {"bogus"}, 1, errorRecord("requires_macos_26", requires26)},
      {kOldSystem, {"Check"}, 1, errorRecord("requires_macos_26", requires26)},
  };
  for (const DispatchCase& c : cases) {
    testing::ScopedTempDir dir;
    const ScriptedProcessRun r = runScripted(dir, json::parse(c.script), c.args);
    EXPECT_EQ(r.run.exitCode, c.status) << show(c.args) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << show(c.args);
    // A failure here leaves the whole test, so the rows after it are not run.
    ASSERT_EQ(r.lines.size(), 1u) << show(c.args) << r.run;
    EXPECT_EQ(r.lines[0], c.line) << show(c.args);
    // Nothing was asked of the engine for a command line that goes nowhere.
    EXPECT_FALSE(r.called("engine.isAvailable")) << show(c.args);
  }
}

// Being too old is a result for check, not an error: the old system also gives status 0 and a
// plain check record, which has no type key.
TEST(DispatchProcessTest, NoArgumentsIsCheckOnEverySystem) {
  for (const char* script : {kNewSystem, kOldSystem}) {
    testing::ScopedTempDir dir;
    const ScriptedProcessRun r = runScripted(dir, json::parse(script), {});
    EXPECT_EQ(r.run.exitCode, 0) << r.run;
    EXPECT_EQ(r.run.stderrText, "");
    ASSERT_EQ(r.lines.size(), 1u) << r.run;
    EXPECT_FALSE(r.lines[0].contains("type"));
    EXPECT_EQ(r.lines[0]["engine"], "cmu-pocketsphinx");
  }
}

// The minimum is 26.0.0, taken from kNewSystem. 25.99.99 must fail although its minor and patch
// numbers are higher, and 26.0.0 itself must pass.
TEST(DispatchProcessTest, GateComparesTheWholeVersion) {
  const struct {
    std::vector<int> os;
    bool passes;
    const char* shown;
  } cases[] = {
      {{15, 7, 1}, false, "15.7.1"},
      {{25, 99, 99}, false, "25.99.99"},
      {{26, 0, 0}, true, "26.0.0"},
      {{26, 1, 0}, true, "26.1.0"},
      {{27, 0, 3}, true, "27.0.3"},
  };
  for (const auto& c : cases) {
    testing::ScopedTempDir dir;
    json script = json::parse(kNewSystem);
    // Replaces the version string with an array of numbers; scripts may use either form.
    script["platform"]["osVersion"] = c.os;
    const ScriptedProcessRun r = runScripted(dir, script, {"check"});
    ASSERT_EQ(r.lines.size(), 1u) << c.shown << r.run;
    EXPECT_EQ(r.run.exitCode, 0) << c.shown;
    EXPECT_EQ(r.lines[0]["osVersion"], c.shown) << c.shown;
    EXPECT_EQ(r.lines[0]["available"], c.passes) << c.shown;
    // Both branches are wrapped in json because the conditional needs one common type; a passing
    // version expects a JSON null, not an absent key.
    EXPECT_EQ(r.lines[0]["reason"], c.passes ? json(nullptr) : json("requires_macos_26")) << c.shown;
  }
}

}  // namespace
}  // namespace orvo
