/*
 * Drives locale normalising, matching and choosing through tables of inputs and expected answers.
 * The choice is tested with a scripted engine and a scripted platform, so a case fixes both which
 * ids the engine has an answer for and which languages the user prefers. A case passes only if the
 * chosen locale is right and the engine was asked the expected ids in the expected order. The
 * order tried is the request, its exact match, its language prefix, the preferred languages, three
 * fixed fallbacks, then the first installed or supported locale.
 */
#include "locale/locale_choice.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "scripted/scripted_engine.h"
#include "scripted/scripted_platform.h"
#include "locale/locale_id.h"

namespace orvo {
namespace {

using scripted::CallLog;
using scripted::EngineScript;
using scripted::PlatformScript;
using scripted::RecordedCall;
using scripted::ScriptedEngine;
using scripted::ScriptedPlatform;

// Makes ICU's default locale `name` for the lifetime of the object.
class ScopedIcuDefaultLocale {
 public:
  // The old default is copied here, before the body replaces it, so the destructor has the right
  // one to put back.
  explicit ScopedIcuDefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
    // If the default could not be set, the tests using this class would pass without having tried
    // another locale.
    EXPECT_TRUE(U_SUCCESS(status)) << name;
  }
  ~ScopedIcuDefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    // Runs also when an assertion ends the test early. ICU's default is shared by the whole
    // process, so later tests would otherwise inherit it.
    icu::Locale::setDefault(saved_, status);
  }

 private:
  icu::Locale saved_;
};

// Case, blanks and non-ASCII bytes must survive, and each underscore gives its own dash: "__"
// becomes "--", not "-".
TEST(NormalizeLocaleIdTest, ReplacesUnderscoresAndNothingElse) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"zh_Hans_CN", "zh-Hans-CN"},
      {"en-US", "en-US"},
      {"zh_cn", "zh-cn"},
      {"", ""},
      {"__", "--"},
      {" en_US ", " en-US "},
      {"\xc3\x89_FR", "\xc3\x89-FR"},  // É_FR
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(normalizeLocaleId(c.in), c.out) << c.in;
  }
}

// Both steps show in "ZH_CN", which becomes "zh-cn". A byte-wise lower-casing of ASCII letters
// would leave the É and Σ rows unchanged and fail.
TEST(NormalizedLowerLocaleIdTest, LowerCasesTheNormalisedForm) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"ZH_CN", "zh-cn"},
      {"zh-Hans-CN", "zh-hans-cn"},
      {"\xc3\x89_FR", "\xc3\xa9-fr"},  // É_FR -> é-fr: not only A-Z
      {"\xce\xa3", "\xcf\x83"},        // Σ -> σ
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(normalizedLowerLocaleId(c.in), c.out) << c.in;
  }
}

// With ICU's default locale Turkish, locale-sensitive lower-casing would
// map "I" to a dotless "ı" (U+0131).
TEST(NormalizedLowerLocaleIdTest, DoesNotDependOnTheDefaultLocale) {
  // Needs a name: an unnamed temporary would restore the default at the end of this statement,
  // before the calls below.
  ScopedIcuDefaultLocale turkish("tr_TR");
  EXPECT_EQ(normalizedLowerLocaleId("IT-IT"), "it-it");
  EXPECT_TRUE(localeIdsMatch("IT_IT", "it-it"));
}

// Matching neither trims nor accepts a bare language for a longer id; "zh" finds "zh-CN" only
// through the prefix walk of pickPreferredLocale.
TEST(LocaleIdsMatchTest, ComparesNormalisedLowerCaseForms) {
  EXPECT_TRUE(localeIdsMatch("zh_CN", "zh-cn"));
  EXPECT_TRUE(localeIdsMatch("ZH-CN", "zh_CN"));
  EXPECT_FALSE(localeIdsMatch("zh-CN", "zh-TW"));
  EXPECT_FALSE(localeIdsMatch("zh-CN", "zh-CN "));
  EXPECT_FALSE(localeIdsMatch("zh", "zh-CN"));
}

struct PickCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::optional<std::string> requested;
  std::vector<std::string> supported;
  std::vector<std::string> installed;
  std::vector<std::string> preferred;
  // The engine's answers, from the id asked to the id returned. An id that is not a key gets no
  // answer.
  std::map<std::string, std::string> equivalents;
  std::optional<std::string> expected;
  // Every equivalence query, in order.
  std::vector<std::string> queries;
};

std::ostream& operator<<(std::ostream& os, const PickCase& c) { return os << c.name; }

// Asked after the preferred languages, in this order, until one is answered. It must stay above
// the tables, which copy it while the file's globals are initialised in order of definition.
const std::vector<std::string> kFallbackQueries = {"zh-CN", "zh-Hans-CN", "en-US"};

std::vector<std::string> withFallback(std::vector<std::string> first) {
  first.insert(first.end(), kFallbackQueries.begin(), kFallbackQueries.end());
  return first;
}

// Keeps the order, which decides the result when several locales share a prefix.
std::vector<Locale> locales(const std::vector<std::string>& ids) {
  std::vector<Locale> out;
  for (const std::string& id : ids) out.push_back(Locale{id});
  return out;
}

class PickPreferredLocaleTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickPreferredLocaleTest, ChoosesAndAsksInOrder) {
  const PickCase& c = GetParam();
  auto log = std::make_shared<CallLog>();
  EngineScript engineScript;
  engineScript.equivalents = c.equivalents;
  ScriptedEngine engine(engineScript, log);
  PlatformScript platformScript;
  platformScript.preferredLanguages = c.preferred;
  ScriptedPlatform platform(platformScript, log);

  const std::optional<Locale> chosen = pickPreferredLocale(
      engine, platform, c.requested, locales(c.supported), locales(c.installed));

  // Compares the identifier as text, so an answer whose case or underscore was normalised on the
  // way out fails.
  EXPECT_EQ(chosen ? std::optional(chosen->identifier) : std::nullopt, c.expected);
  std::vector<std::string> queries;
  for (const RecordedCall& call : log->callsNamed("engine.supportedLocale")) {
    queries.push_back(call.arg);
  }
  // Whole lists are compared: a query that is extra, missing, repeated or out of order fails even
  // when the chosen locale is right.
  EXPECT_EQ(queries, c.queries);
  // The lists are the caller's: this never fetches them.
  EXPECT_FALSE(log->contains("engine.supportedLocales"));
  EXPECT_FALSE(log->contains("engine.installedLocales"));
}

// The order matters: "zh-TW" must give zh_CN, the first entry beginning with "zh". As en_US leads,
// a case expecting the installed zh_HK also shows that the installed list is consulted before this
// one.
const std::vector<std::string> kSupported = {"en_US", "zh_CN", "zh_HK"};

// The request is ignored when absent, blank or "auto" in any case and
// spacing: the call goes straight to the candidate list and, with no
// answer, the last resort.
const PickCase kNoRequestCases[] = {
    {"absent", std::nullopt, kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"empty", "", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"blanks", " \t\r\n\v\f ", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"unicode_blanks", "\xe3\x80\x80\xe2\x80\xa8\xc2\x85\xc2\xa0", kSupported, {"zh_HK"},
     {}, {}, "zh_HK", kFallbackQueries},
    {"auto", "auto", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"AUTO", "AUTO", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"Auto_line_feed", "Auto\n", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
    {"aUtO_spaced", "  aUtO\t", kSupported, {"zh_HK"}, {}, {}, "zh_HK", kFallbackQueries},
};
INSTANTIATE_TEST_SUITE_P(NoRequest, PickPreferredLocaleTest,
                         ::testing::ValuesIn(kNoRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row stops at a different step. With "zh-cn" against zh_TW, zh_CN, the whole list is
// searched for an exact match before any prefix is tried, or zh_TW would win. With "--en--x" the
// language is the first piece that is not empty, "en", which gives en_GB.
const PickCase kRequestCases[] = {
    // Trimmed, but passed on with its case and underscore; the engine's
    // answer is taken as it is, though it is in neither list.
    {"trimmed_and_passed_as_written", " zh_CN ", kSupported, {}, {}, {{"zh_CN", "zh-Hans-CN"}},
     "zh-Hans-CN", {"zh_CN"}},
    {"unicode_separators_trimmed", "\xe3\x80\x80zh_CN\xe2\x80\xa9\xc2\x85", kSupported, {}, {},
     {{"zh_CN", "zh-Hans-CN"}}, "zh-Hans-CN", {"zh_CN"}},
    // U+200B ZERO WIDTH SPACE is a format character, not a separator.
    {"zero_width_space_kept", "\xe2\x80\x8bxx", {}, {}, {}, {}, std::nullopt,
     withFallback({"\xe2\x80\x8bxx"})},
    // Exact walk over the normalised lower-case forms.
    {"exact_underscore", "zh_CN", {"en_US", "zh-CN"}, {}, {}, {}, "zh-CN", {"zh_CN"}},
    {"exact_lower", "zh_CN", {"en_US", "zh_cn"}, {}, {}, {}, "zh_cn", {"zh_CN"}},
    {"exact_upper", "zh_CN", {"en_US", "ZH-CN"}, {}, {}, {}, "ZH-CN", {"zh_CN"}},
    {"exact_before_prefix", "zh-cn", {"zh_TW", "zh_CN"}, {}, {}, {}, "zh_CN", {"zh-cn"}},
    // The exact match wins over the installed list and the preferences.
    {"exact_ignores_installed", "en-us", {"zh_CN", "en_US"}, {"zh_CN"}, {"zh_CN"}, {}, "en_US",
     {"en-us"}},
    // Prefix walk on the language part.
    {"language_prefix", "zh-TW", kSupported, {}, {}, {}, "zh_CN", {"zh-TW"}},
    {"prefix_is_plain_text", "e", {"fr_FR", "es_ES", "en_US"}, {}, {}, {}, "es_ES", {"e"}},
    {"prefix_not_whole_piece", "zh-XX", {"en_US", "zha"}, {}, {}, {}, "zha", {"zh-XX"}},
    {"language_after_empty_pieces", "--en--x", {"fr_FR", "en_GB"}, {}, {}, {}, "en_GB",
     {"--en--x"}},
    // "-" has no piece: L is "-" itself, which begins nothing here.
    {"only_dash", "-", {"en_US"}, {}, {}, {}, "en_US", withFallback({"-"})},
    // Unmatched requests fall through to the candidates, without error.
    {"unmatched_uses_preferred", "xx-YY", kSupported, {"zh_CN"}, {"fr_FR", "de_DE"},
     {{"fr_FR", "fr-FR"}}, "fr-FR", {"xx-YY", "fr_FR"}},
    {"auto_is_only_the_whole_text", "auto-x", {"auto_x"}, {}, {}, {}, "auto_x", {"auto-x"}},
};
INSTANTIATE_TEST_SUITE_P(Request, PickPreferredLocaleTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// No request here, so only candidates and the last resort count. In "stops_at_first_hit" de_DE is
// answered, so fr_FR is never asked. In "last_resort_installed" all three fallbacks go unanswered
// and A, the first installed, is taken before the supported B.
const PickCase kCandidateCases[] = {
    {"fallback_order", std::nullopt, {}, {}, {}, {{"en-US", "en_US"}}, "en_US", kFallbackQueries},
    {"stops_at_first_hit", std::nullopt, {}, {}, {"de_DE", "fr_FR"},
     {{"de_DE", "de-DE"}, {"fr_FR", "fr-FR"}}, "de-DE", {"de_DE"}},
    {"preferred_kept_as_written_and_not_deduplicated", std::nullopt, {}, {}, {"zh-CN", "zh_CN"},
     {}, std::nullopt, withFallback({"zh-CN", "zh_CN"})},
    {"answer_outside_the_lists", std::nullopt, {"en_US"}, {"en_US"}, {}, {{"zh-CN", "yue_HK"}},
     "yue_HK", {"zh-CN"}},
    {"last_resort_installed", std::nullopt, {"B", "C"}, {"A"}, {}, {}, "A", kFallbackQueries},
    {"last_resort_supported", std::nullopt, {"B", "C"}, {}, {}, {}, "B", kFallbackQueries},
    {"nothing", std::nullopt, {}, {}, {}, {}, std::nullopt, kFallbackQueries},
};
INSTANTIATE_TEST_SUITE_P(Candidates, PickPreferredLocaleTest,
                         ::testing::ValuesIn(kCandidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same engine and platform serve both calls while the preferences change between them; a list
// kept from the first call would give de-DE twice.
TEST(PickPreferredLocaleReadsTest, ReadsPreferredLanguagesAtEachCallThatNeedsThem) {
  auto log = std::make_shared<CallLog>();
  EngineScript engineScript;
  engineScript.equivalents = {{"de_DE", "de-DE"}, {"fr_FR", "fr-FR"}};
  ScriptedEngine engine(engineScript, log);
  ScriptedPlatform platform({}, log);
  const std::vector<Locale> supported = locales({"en_US"});

  platform.script().preferredLanguages = {"de_DE"};
  EXPECT_EQ(pickPreferredLocale(engine, platform, std::nullopt, supported, {}),
            (Locale{"de-DE"}));
  platform.script().preferredLanguages = {"fr_FR"};
  EXPECT_EQ(pickPreferredLocale(engine, platform, std::nullopt, supported, {}),
            (Locale{"fr-FR"}));
  // One read for each call, however many candidates are then tried.
  EXPECT_EQ(log->count("platform.preferredLanguages"), 2u);

  // A request that is matched never gets that far.
  log->clear();
  // The engine has no answer for "en" and no entry equals it, but en_US begins with it, so the
  // search ends before the preferences.
  EXPECT_EQ(pickPreferredLocale(engine, platform, "en", supported, {}), (Locale{"en_US"}));
  EXPECT_FALSE(log->contains("platform.preferredLanguages"));
}

TEST(PickPreferredLocaleReadsTest, MatchesRequestsRegardlessOfTheDefaultLocale) {
  ScopedIcuDefaultLocale turkish("tr_TR");
  ScriptedEngine engine;
  ScriptedPlatform platform;
  // en_US comes first on purpose. If "I" became a dotless letter, neither the exact nor the prefix
  // walk would find it_IT, and the last resort would return en_US.
  EXPECT_EQ(pickPreferredLocale(engine, platform, "IT-IT", locales({"en_US", "it_IT"}), {}),
            (Locale{"it_IT"}));
  EXPECT_EQ(pickPreferredLocale(engine, platform, "AUTO", locales({"en_US"}), {}),
            (Locale{"en_US"}));
  // "IT-IT" costs one query, as the list then matches it. "AUTO" counts as no request and costs
  // only the three fallbacks; taken as a request, it would add a fifth.
  EXPECT_EQ(engine.log().callsNamed("engine.supportedLocale").size(), 1u + 3u);
}

}  // namespace
}  // namespace orvo
