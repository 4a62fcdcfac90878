/*
 * Runs the check command on scripted engine and platform services and compares the JSON it reports
 * with a whole expected record. A test first fills the scripts, then runCheck() sends the
 * command's output through a string sink and parses it, so one comparison covers availability,
 * reason, lists and default locale. Where the queries themselves matter, the test also reads the
 * call log of the same world_. The last test takes the record straight from preGateCheckRecord(),
 * without a writer.
 */
#include "check/check_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/json_writer.h"
#include "scripted/scripted_services.h"

namespace orvo {
namespace {

using nlohmann::json;
using scripted::RecordedCall;
using scripted::Script;
using scripted::ScriptedServices;

// GoogleTest builds a new fixture for each TEST_F, so scripts start from their defaults. Within
// one test world_ lives on: a second runCheck() sees each script field that was not assigned
// again.
class CheckCommandTest : public ::testing::Test {
 protected:
  // Runs the command once and returns its single line as JSON.
  json runCheck() {
    StringLineSink sink;
    JsonLineWriter out(&sink);
    handleCheck(world_.services(), out);
    const std::vector<std::string> lines = sink.lines();
    // ASSERT_EQ needs a function returning void, so the count is an EXPECT and the empty case
    // returns by itself. The null JSON it gives then differs from the record the caller expects.
    EXPECT_EQ(lines.size(), 1u) << sink.text();
    if (lines.empty()) return json();
    return json::parse(lines.front());
  }

  ScriptedServices world_;
};

TEST_F(CheckCommandTest, UnavailableQueriesNoListAndReportsNothing) {
  // The lists and the equivalent below are filled on purpose: the empty lists and the null default
  // in the record then show that they were not asked for, not that there was nothing to find.
  world_.engine().script().available = false;
  world_.engine().script().engineId = "cmu-pocketsphinx";
  world_.engine().script().supportedLocales = {"en_US"};
  world_.engine().script().installedLocales = {"en_US"};
  world_.engine().script().equivalents = {{"zh-CN", "en_US"}};
  world_.platform().script().osVersion = {26, 1, 0};

  // Comparing whole objects also catches a missing or an extra key; the order of the keys does not
  // matter.
  EXPECT_EQ(runCheck(), json::parse(R"({
    "available": false, "reason": "speech_transcriber_unavailable",
    "engine": "cmu-pocketsphinx", "osVersion": "26.1.0",
    "supportedLocales": [], "installedLocales": [], "defaultLocale": null})"));
  for (const char* name : {"engine.supportedLocales", "engine.installedLocales",
                           "engine.supportedLocale", "platform.preferredLanguages"}) {
    EXPECT_FALSE(world_.log().contains(name)) << name;
  }
}

TEST_F(CheckCommandTest, AvailableReportsSortedListsAndTheChoice) {
  auto& script = world_.engine().script();
  // en_US and en-US become one entry, while en-us stays apart because letter case counts: five
  // names in, four out.
  script.supportedLocales = {"zh_CN", "en_US", "en_GB", "en-US", "en-us"};
  script.installedLocales = {"zh_CN", "zh-CN"};
  // The default is this answer with its underscores replaced, zh-Hans-CN, even though that name is
  // in neither reported list.
  script.equivalents = {{"zh-CN", "zh_Hans_CN"}};

  const json record = runCheck();
  EXPECT_EQ(record, json::parse(R"({
    "available": true, "reason": null, "engine": "scripted-engine",
    "osVersion": "26.0.0",
    "supportedLocales": ["en-GB", "en-US", "en-us", "zh-CN"],
    "installedLocales": ["zh-CN"], "defaultLocale": "zh-Hans-CN"})"));
  // Present with the value null, not left out.
  ASSERT_TRUE(record.contains("reason"));
  // On a const json, operator[] with a missing key is undefined behaviour, so the ASSERT above
  // must stop the test first.
  EXPECT_TRUE(record["reason"].is_null());
}

TEST_F(CheckCommandTest, QueriesInOrderAndChoosesFromTheUnsortedLists) {
  // Sorted, en_US would come first; the choice sees the engine's order.
  world_.engine().script().supportedLocales = {"zh_TW", "en_US"};
  // No equivalents are scripted, so fr_FR and the fixed candidates all go unanswered and the
  // choice falls back to the first supported locale, zh_TW.
  world_.platform().script().preferredLanguages = {"fr_FR"};

  EXPECT_EQ(runCheck()["defaultLocale"], "zh-TW");
  std::vector<RecordedCall> queries;
  for (const RecordedCall& call : world_.log().calls()) {
    // engineId is left out because its place among the queries is not part of what this test
    // fixes.
    if (call.name.starts_with("engine.") && call.name != "engine.engineId") {
      queries.push_back(call);
    }
  }
  EXPECT_EQ(queries, (std::vector<RecordedCall>{{"engine.isAvailable", ""},
                                                {"engine.supportedLocales", ""},
                                                {"engine.installedLocales", ""},
                                                {"engine.supportedLocale", "fr_FR"},
                                                {"engine.supportedLocale", "zh-CN"},
                                                {"engine.supportedLocale", "zh-Hans-CN"},
                                                {"engine.supportedLocale", "en-US"}}));
}

TEST_F(CheckCommandTest, WithoutAnAnswerTheFirstInstalledLocaleIsTheDefault) {
  world_.engine().script().supportedLocales = {"en_US", "zh_CN"};
  // zh_CN is only second among the supported locales, so the result shows that an installed locale
  // goes before the first supported one.
  world_.engine().script().installedLocales = {"zh_CN"};
  EXPECT_EQ(runCheck()["defaultLocale"], "zh-CN");
}

TEST_F(CheckCommandTest, NoSupportedLocalesStillReportsInstalledAndTheChoice) {
  // The record lists these sorted, en-US first, yet the default is zh-CN: the choice takes the
  // engine's own order here as well.
  world_.engine().script().installedLocales = {"zh_CN", "en_US"};
  EXPECT_EQ(runCheck(), json::parse(R"({
    "available": false, "reason": "no_supported_locales",
    "engine": "scripted-engine", "osVersion": "26.0.0",
    "supportedLocales": [], "installedLocales": ["en-US", "zh-CN"],
    "defaultLocale": "zh-CN"})"));

  // An equivalence answer is a choice too.
  world_.engine().script().installedLocales = {};
  // Both lists are empty now, since supportedLocales was never set, so the default can come only
  // from this answer.
  world_.engine().script().equivalents = {{"en-US", "en_US"}};
  EXPECT_EQ(runCheck()["defaultLocale"], "en-US");
}

TEST_F(CheckCommandTest, NothingToChooseGivesANullDefault) {
  EXPECT_EQ(runCheck(), json::parse(R"({
    "available": false, "reason": "no_supported_locales",
    "engine": "scripted-engine", "osVersion": "26.0.0",
    "supportedLocales": [], "installedLocales": [], "defaultLocale": null})"));
}

TEST_F(CheckCommandTest, ListsAreNormalisedDeduplicatedAndSortedByCodePoint) {
  // The last case works on UTF-8 bytes: U+FFFD starts with EF and U+10000 with F0, so byte order
  // agrees with code point order. In UTF-16 the second would start with the surrogate D800 and
  // sort first.
  static const struct {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } kCases[] = {
      {{"zh_CN", "en_US", "en_GB"}, {"en-GB", "en-US", "zh-CN"}},
      {{"en_US", "en-US"}, {"en-US"}},
      {{"en-us", "en-US"}, {"en-US", "en-us"}},
      // "-" before digits before capitals before small letters; a prefix
      // comes first.
      {{"a", "a-b", "A", "a1", "a-"}, {"A", "a", "a-", "a-b", "a1"}},
      // Code points, not UTF-16 units: U+FFFD before U+10000, though a
      // surrogate pair would sort the other way.
      {{"x\xf0\x90\x80\x80", "x\xef\xbf\xbd", "xz"},
       {"xz", "x\xef\xbf\xbd", "x\xf0\x90\x80\x80"}},
  };
  for (const auto& c : kCases) {
    world_.engine().script().supportedLocales = c.in;
    world_.engine().script().installedLocales = c.in;
    const json record = runCheck();
    EXPECT_EQ(record["supportedLocales"], json(c.out)) << json(c.in);
    EXPECT_EQ(record["installedLocales"], json(c.out)) << json(c.in);
  }
}

TEST_F(CheckCommandTest, DefaultLocaleKeepsItsLetterCase) {
  world_.engine().script().supportedLocales = {"en_US"};
  world_.engine().script().equivalents = {{"zh-CN", "zh_Hans_CN"}};
  EXPECT_EQ(runCheck()["defaultLocale"], "zh-Hans-CN");
  // The assignment replaces the earlier answer. The underscores turn into hyphens, but ZH and cn
  // are not brought to the usual case.
  world_.engine().script().equivalents = {{"zh-CN", "ZH_hans_cn"}};
  EXPECT_EQ(runCheck()["defaultLocale"], "ZH-hans-cn");
}

TEST_F(CheckCommandTest, PreGateRecordNamesTheRunningEngineAndAsksItNothingElse) {
  world_.engine().script().engineId = "cmu-pocketsphinx";
  world_.engine().script().supportedLocales = {"en_US"};
  world_.platform().script().osVersion = {15, 7, 1};

  const Record record = preGateCheckRecord(world_.services());
  // The dumped text is parsed again so that the comparison does not depend on the order in which
  // the record holds its keys.
  EXPECT_EQ(json::parse(record.dump()), json::parse(R"({
    "available": false, "reason": "requires_macos_26",
    "engine": "cmu-pocketsphinx", "osVersion": "15.7.1",
    "supportedLocales": [], "installedLocales": [], "defaultLocale": null})"));
  std::vector<std::string> engineCalls;
  for (const std::string& name : world_.log().mainThreadNames()) {
    if (name.starts_with("engine.")) engineCalls.push_back(name);
  }
  // Comparing the whole list also rules out a second engineId call and an isAvailable call.
  EXPECT_EQ(engineCalls, (std::vector<std::string>{"engine.engineId"}));
}

}  // namespace
}  // namespace orvo
