/*
 * Pins down how locale tags are matched, validated and normalised. Table-driven cases feed
 * equivalentTag and isStoreLocaleTag, and direct checks cover candidate order and the two
 * normalising helpers. Matching compares tags after likely subtags are filled in, so a request
 * differing in script or region gets no fallback to another tag of the same language.
 */
#include "platform/linux/models/locale_tags.h"
#include "locale/locale_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::models {
namespace {

struct EquivalenceCase {
  const char* request;
  // nullopt means that no offered tag is equivalent, which also covers malformed requests.
  std::optional<std::string> expected;
};

TEST(EquivalentTagTest, MatchesByLikelySubtags) {
  // Both English entries matter: "en" fills out to en-Latn-US and picks "en-US", while "en-IN"
  // keeps its region and must skip that earlier entry.
  const std::vector<std::string> offered = {"en-US", "zh-CN", "en-IN", "de-DE"};
  static const EquivalenceCase kCases[] = {
      {"en", "en-US"},
      {"en_US", "en-US"},
      {"en-Latn-US", "en-US"},
      {"EN-us", "en-US"},
      {"en-US-POSIX", "en-US"},
      {"zh", "zh-CN"},
      {"zh_CN", "zh-CN"},
      {"zh-Hans-CN", "zh-CN"},
      {"zh-Hans", "zh-CN"},
      {"zh-TW", std::nullopt},
      {"zh-Hant", std::nullopt},
      {"zh-HK", std::nullopt},
      {"en-IN", "en-IN"},
      {"en-GB", std::nullopt},
      {"de", "de-DE"},
      {"de-AT", std::nullopt},
      {"fr", std::nullopt},
      // ICU maximises all of these to en-Latn-US; none names a language.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_", std::nullopt},
      {"und", std::nullopt},
      {"root", std::nullopt},
      {"x-private", std::nullopt},
      // Not a whole language tag.
      {"en--US", std::nullopt},
      {"en-US-", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"../en", std::nullopt},
  };
  for (const EquivalenceCase& c : kCases) {
    EXPECT_EQ(equivalentTag(c.request, offered), c.expected)
        << "request \"" << c.request << "\"";
  }
}

TEST(EquivalentTagTest, TraditionalChineseIsNotSimplified) {
  // zh-TW fills out to zh-Hant-TW but zh-CN to zh-Hans-CN, so the shared language is not enough.
  EXPECT_EQ(equivalentTag("zh-TW", {"zh-CN"}), std::nullopt);
  EXPECT_EQ(equivalentTag("zh-TW", {"zh-CN", "zh-TW"}), "zh-TW");
  EXPECT_EQ(equivalentTag("zh-Hant-TW", {"zh-CN", "zh-TW"}), "zh-TW");
}

TEST(EquivalentTagTest, FirstEquivalentCandidateWins) {
  // Both English candidates fill out to en-Latn-US, so list order decides, and the result keeps
  // the candidate's own spelling.
  EXPECT_EQ(equivalentTag("en", {"fr-FR", "en-Latn-US", "en-US"}), "en-Latn-US");
}

TEST(StoreLocaleTagTest, AcceptsOnlyPlainLanguageTags) {
  struct Case {
    std::string tag;
    bool valid;
  };
  // Stricter than matching: "en_GB" is refused here, although equivalentTag accepts "en_US".
  static const Case kCases[] = {
      {"en-GB", true},       {"zh-Hans-CN", true}, {"ca-ES", true},
      {"pt-BR", true},       {"de", true},         {"", false},
      {"-", false},          {"und", false},       {"root", false},
      {"../x", false},       {"en/GB", false},     {"en.GB", false},
      {"..", false},         {"en GB", false},     {"en_GB", false},
      {"en-GB\n", false},    {"x-private", false}, {std::string(70, 'a'), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(isStoreLocaleTag(c.tag), c.valid) << "tag \"" << c.tag << "\"";
  }
}

TEST(LowerTagTest, NormalisesUnderscoresAndCase) {
  EXPECT_EQ(normalizedLowerLocaleId("EN_gb"), "en-gb");
  EXPECT_EQ(normalizedLowerLocaleId("zh_Hans_CN"), "zh-hans-cn");
  // Lowercasing must reach beyond ASCII letters.
  EXPECT_EQ(normalizedLowerLocaleId("Ä_X"), "ä-x");
  // Without the lowercasing step, only the separators change.
  EXPECT_EQ(normalizeLocaleId("zh_Hans_CN"), "zh-Hans-CN");
}

}  // namespace
}  // namespace orvo::models
