// The check command end to end: the tool on the scripted services, run as
// a child process, must write exactly one check record, nothing on standard
// error, and end with status 0 in every variant.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/call_log.h"
#include "scripted/scripted_process.h"
#include "support/json_lines.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

using nlohmann::json;
using scripted::RecordedCall;
using scripted::runScripted;
using scripted::ScriptedProcessRun;

// Runs the check command against scripted engines and platforms and compares what it leaves
// behind. A row of kCases pairs a JSON script and an argument list with the expected record and
// the engine queries expected on the way to it. The parameterized test hands script and arguments
// to runScripted, then checks the exit status, both output streams and the logged calls. A
// separate test starts the product binary with the script variables set, where they must have no
// effect.
struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  const char* script;
  const char* record;
  // The engine's queries, in order.
  std::vector<RecordedCall> queries;
};

// gtest prints the parameter when a variant fails; without this operator it would show the raw
// bytes of the struct instead of its name.
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }

// The query lists pin down where the command stops. On 15.7.1 the engine is asked nothing, and an
// engine that reports itself unavailable is asked nothing further, so both records have empty
// locale lists although the scripts supply en_US. Otherwise the default locale is looked up by
// preferred language first, then zh-CN, zh-Hans-CN and en-US, ending at the first match: in
// "available", fr_FR finds nothing, zh-CN gives zh_Hans_CN, and the remaining two are not asked.
// In "no_supported_locales" all three lookups fail, and the default is the installed zh-CN, though
// en-US sorts before it.
const CheckCase kCases[] = {
    {"older_system",
     {"check"},
     R"({"engine": {"id": "cmu-pocketsphinx", "supportedLocales": ["en_US"],
                    "installedLocales": ["en_US"]},
         "platform": {"osVersion": "15.7.1", "minimumOsVersion": "26.0.0"}})",
     R"({"available": false, "reason": "requires_macos_26",
         "engine": "cmu-pocketsphinx", "osVersion": "15.7.1",
         "supportedLocales": [], "installedLocales": [], "defaultLocale": null})",
     {}},
    {"unavailable",
     {"check"},
     R"({"engine": {"id": "cmu-pocketsphinx", "available": false,
                    "supportedLocales": ["en_US"], "installedLocales": ["en_US"],
                    "equivalents": {"zh-CN": "en_US"}},
         "platform": {"osVersion": [26, 1, 0]}})",
     R"({"available": false, "reason": "speech_transcriber_unavailable",
         "engine": "cmu-pocketsphinx", "osVersion": "26.1.0",
         "supportedLocales": [], "installedLocales": [], "defaultLocale": null})",
     {{"engine.isAvailable", ""}}},
    {"no_supported_locales",
     {"check"},
     R"({"engine": {"id": "scripted-other", "installedLocales": ["zh_CN", "en_US"]}})",
     R"({"available": false, "reason": "no_supported_locales",
         "engine": "scripted-other", "osVersion": "26.0.0",
         "supportedLocales": [], "installedLocales": ["en-US", "zh-CN"],
         "defaultLocale": "zh-CN"})",
     {{"engine.isAvailable", ""},
      {"engine.supportedLocales", ""},
      {"engine.installedLocales", ""},
      {"engine.supportedLocale", "zh-CN"},
      {"engine.supportedLocale", "zh-Hans-CN"},
      {"engine.supportedLocale", "en-US"}}},
    {"nothing_to_choose",
     {"check"},
     R"({"engine": {"id": "cmu-pocketsphinx"}})",
     R"({"available": false, "reason": "no_supported_locales",
         "engine": "cmu-pocketsphinx", "osVersion": "26.0.0",
         "supportedLocales": [], "installedLocales": [], "defaultLocale": null})",
     {{"engine.isAvailable", ""},
      {"engine.supportedLocales", ""},
      {"engine.installedLocales", ""},
      {"engine.supportedLocale", "zh-CN"},
      {"engine.supportedLocale", "zh-Hans-CN"},
      {"engine.supportedLocale", "en-US"}}},
    {"available",
     {"check"},
     R"({"engine": {"id": "cmu-pocketsphinx",
                    "supportedLocales": ["zh_CN", "en_US", "en_GB", "en-US", "en-us"],
                    "installedLocales": ["en_US"],
                    "equivalents": {"zh-CN": "zh_Hans_CN"}},
         "platform": {"osVersion": [27, 0, 3], "preferredLanguages": ["fr_FR"]}})",
     R"({"available": true, "reason": null,
         "engine": "cmu-pocketsphinx", "osVersion": "27.0.3",
         "supportedLocales": ["en-GB", "en-US", "en-us", "zh-CN"],
         "installedLocales": ["en-US"], "defaultLocale": "zh-Hans-CN"})",
     {{"engine.isAvailable", ""},
      {"engine.supportedLocales", ""},
      {"engine.installedLocales", ""},
      {"engine.supportedLocale", "fr_FR"},
      {"engine.supportedLocale", "zh-CN"}}},
    // With no command word the command is check.
    {"no_arguments",
     {},
     R"({"engine": {"id": "cmu-pocketsphinx", "supportedLocales": ["en_US"]}})",
     R"({"available": true, "reason": null,
         "engine": "cmu-pocketsphinx", "osVersion": "26.0.0",
         "supportedLocales": ["en-US"], "installedLocales": [],
         "defaultLocale": "en-US"})",
     {{"engine.isAvailable", ""},
      {"engine.supportedLocales", ""},
      {"engine.installedLocales", ""},
      {"engine.supportedLocale", "zh-CN"},
      {"engine.supportedLocale", "zh-Hans-CN"},
      {"engine.supportedLocale", "en-US"}}},
};

class CheckProcessTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  // gtest builds a new fixture object for every parameter, so no variant sees files that another
  // one left.
  testing::ScopedTempDir dir_;
};

TEST_P(CheckProcessTest, WritesOneRecordAndSucceeds) {
  const CheckCase& c = GetParam();
  const ScriptedProcessRun r = runScripted(dir_, json::parse(c.script), c.args);

  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  // Must be an ASSERT: the next check reads lines[0], which does not exist when the output is
  // empty.
  ASSERT_EQ(r.lines.size(), 1u) << r.run;
  // Compared as parsed JSON: key order and spacing do not matter, but a missing or extra key
  // fails, and so does a different array order. The "available" row relies on this: en_US and
  // en-US merge into one en-US, en-us stays separate, and the list is sorted by bytes.
  EXPECT_EQ(r.lines[0], json::parse(c.record)) << r.run;
  // The filter also names makeTranscriber and assetStatus, which no row expects, so a check that
  // began to prepare a transcription would fail here. Calls with names outside this list are not
  // compared.
  EXPECT_EQ(r.callsNamed({"engine.isAvailable", "engine.supportedLocales",
                          "engine.installedLocales", "engine.supportedLocale",
                          "engine.makeTranscriber", "engine.assetStatus"}),
            c.queries);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique, which
// limits what CheckCase::name may hold.
INSTANTIATE_TEST_SUITE_P(Variants, CheckProcessTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the test binary reads a script: the product reports its own engine.
TEST(ProductCheckProcessTest, IgnoresTheScriptVariable) {
  testing::ScopedTempDir dir;
  testing::ChildOptions options;
  options.program = testing::productBinaryPath();
  options.args = {"check"};
  // The script is valid and its id and locale are unlike real ones, so any use of it would show in
  // the record.
  options.environment["ORVO_SCRIPTED_ENGINE"] = dir.writeFile(
      "script.json",
      R"({"engine": {"id": "scripted-engine", "supportedLocales": ["xx_SCRIPTED"]}})");
  // Only the path is made here, not the file; if it exists after the run, the child wrote it.
  options.environment["ORVO_SCRIPTED_CALL_LOG"] = dir.file("calls.jsonl");

  const testing::ChildRun run = testing::runChild(options);
  EXPECT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> lines = testing::jsonObjectLines(run.stdoutText);
  ASSERT_EQ(lines.size(), 1u) << run;
  EXPECT_EQ(lines[0]["engine"], "vosk-pocketsphinx") << run;
  // Searches the whole array as text, so the scripted locale is found whether it is written with
  // an underscore or a hyphen.
  EXPECT_EQ(lines[0]["supportedLocales"].dump().find("xx"), std::string::npos) << run;
  EXPECT_FALSE(std::filesystem::exists(dir.file("calls.jsonl")));
}

}  // namespace
}  // namespace orvo
