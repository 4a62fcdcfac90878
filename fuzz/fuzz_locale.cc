// Fuzz target: the locale rules.
//
// The input gives two identifiers for the normalisation functions, then a
// request (or none), the engine's supported and installed lists, the user's
// preferred languages and the engine's equivalence answers, each either
// arbitrary bytes or taken from a pool of real identifiers and of the other
// texts of the input, so that lookups hit.
//
// Checked: normalizeLocaleId changes exactly the "_"; the lower-case form
// is stable and agrees with the normalisation; localeIdsMatch is reflexive
// and symmetric; pickPreferredLocale returns a locale of the supported or
// installed list or an equivalence answer, returns one whenever either list
// is non-empty, makes at most 1 + preferred + 3 queries, passes the request
// trimmed, falls back to installed, then supported, when nothing answers,
// and gives the same answer when asked again.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "locale/locale_choice.h"
#include "scripted/scripted_engine.h"
#include "scripted/scripted_platform.h"
#include "locale/locale_id.h"

namespace orvo::fuzz {
namespace {

const std::vector<std::string> kPool = {
    "zh-CN", "zh-Hans-CN", "en-US", "zh_CN", "en_US", "zh_HK", "zh-TW",
    "ZH-cn", "fr_FR", "de", "en", "e", "-", "_", "auto", " AUTO\n", "", " zh_CN ",
    "\xC3\x9F", "\xE1\xBA\x9E", "\xC4\xB0", "tr-TR", "\xCE\xA3", "x-private"};

std::string text(FuzzedDataProvider& in, const std::vector<std::string>& extra) {
  const int pick = in.ConsumeIntegralInRange(0, 3);
  if (pick == 0) return in.ConsumeRandomLengthString(40);
  if (pick == 1 && !extra.empty()) {
    return extra[in.ConsumeIntegralInRange<std::size_t>(0, extra.size() - 1)];
  }
  return kPool[in.ConsumeIntegralInRange<std::size_t>(0, kPool.size() - 1)];
}

std::vector<std::string> texts(FuzzedDataProvider& in, int most,
                               std::vector<std::string>& seen) {
  std::vector<std::string> out;
  const int n = in.ConsumeIntegralInRange(0, most);
  for (int i = 0; i < n; ++i) {
    out.push_back(text(in, seen));
    seen.push_back(out.back());
  }
  return out;
}

bool isTrimmed(char32_t c) {
  return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x20 || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<Locale> locales(const std::vector<std::string>& ids) {
  std::vector<Locale> out;
  for (const std::string& id : ids) out.push_back(Locale{id});
  return out;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void checkNormalisation(const std::string& a, const std::string& b) {
  const std::string n = normalizeLocaleId(a);
  ORVO_FUZZ_CHECK(n.size() == a.size(), a);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ORVO_FUZZ_CHECK(n[i] == (a[i] == '_' ? '-' : a[i]), a);
  }
  const std::string lower = normalizedLowerLocaleId(a);
  ORVO_FUZZ_CHECK(lower.find('_') == std::string::npos, a);
  ORVO_FUZZ_CHECK(normalizedLowerLocaleId(n) == lower, a);
  if (isValidUtf8(a)) ORVO_FUZZ_CHECK(isValidUtf8(lower), a);
  if (isValidUtf8(lower)) ORVO_FUZZ_CHECK(normalizedLowerLocaleId(lower) == lower, a);
  ORVO_FUZZ_CHECK(localeIdsMatch(a, a), a);
  ORVO_FUZZ_CHECK(localeIdsMatch(a, n), a);
  ORVO_FUZZ_CHECK(localeIdsMatch(a, b) == localeIdsMatch(b, a), a + "|" + b);
  ORVO_FUZZ_CHECK(localeIdsMatch(a, b) == (normalizedLowerLocaleId(a) == normalizedLowerLocaleId(b)),
                  a + "|" + b);
}

void checkChoice(FuzzedDataProvider& in) {
  std::vector<std::string> seen;
  std::optional<std::string> requested;
  if (in.ConsumeBool()) {
    requested = text(in, seen);
    seen.push_back(*requested);
  }
  scripted::EngineScript engineScript;
  engineScript.supportedLocales = texts(in, 6, seen);
  engineScript.installedLocales = texts(in, 4, seen);
  scripted::PlatformScript platformScript;
  platformScript.preferredLanguages = texts(in, 4, seen);
  std::vector<std::string> answers;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    std::string key = text(in, seen);
    std::string value = text(in, seen);
    engineScript.equivalents[key] = value;
  }
  for (const auto& [key, value] : engineScript.equivalents) answers.push_back(value);

  scripted::ScriptedEngine engine(engineScript);
  scripted::ScriptedPlatform platform(platformScript);
  const std::vector<Locale> supported = locales(engineScript.supportedLocales);
  const std::vector<Locale> installed = locales(engineScript.installedLocales);
  const std::optional<Locale> chosen =
      pickPreferredLocale(engine, platform, requested, supported, installed);

  std::string shown = requested.value_or("<none>");
  for (const auto& list : {engineScript.supportedLocales, engineScript.installedLocales,
                           platformScript.preferredLanguages}) {
    shown += " [";
    for (const std::string& id : list) shown += id + ",";
    shown += "]";
  }

  if (chosen) {
    ORVO_FUZZ_CHECK(contains(engineScript.supportedLocales, chosen->identifier) ||
                        contains(engineScript.installedLocales, chosen->identifier) ||
                        contains(answers, chosen->identifier),
                    shown + " -> " + chosen->identifier);
  } else {
    ORVO_FUZZ_CHECK(supported.empty() && installed.empty(), shown);
  }

  const std::vector<scripted::RecordedCall> queries =
      engine.log().callsNamed("engine.supportedLocale");
  ORVO_FUZZ_CHECK(queries.size() <= 1 + platformScript.preferredLanguages.size() + 3, shown);
  const bool anyAnswer = std::any_of(queries.begin(), queries.end(), [&](const auto& q) {
    return engineScript.equivalents.count(q.arg) != 0;
  });
  if (!anyAnswer && !requested) {
    const std::optional<std::string> want =
        !installed.empty()   ? std::optional(installed.front().identifier)
        : !supported.empty() ? std::optional(supported.front().identifier)
                             : std::nullopt;
    ORVO_FUZZ_CHECK((chosen ? std::optional(chosen->identifier) : std::nullopt) == want, shown);
    ORVO_FUZZ_CHECK(queries.size() == platformScript.preferredLanguages.size() + 3, shown);
  }
  // A request other than "auto" is asked about first, trimmed.
  if (requested && isValidUtf8(*requested)) {
    std::vector<char32_t> cps = codePoints(*requested);
    while (!cps.empty() && isTrimmed(cps.back())) cps.pop_back();
    auto begin = std::find_if_not(cps.begin(), cps.end(), isTrimmed);
    const std::string trimmed = toUtf8(std::u32string(begin, cps.end()));
    std::string lower = trimmed;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!trimmed.empty() && lower != "auto") {
      ORVO_FUZZ_CHECK(!queries.empty() && queries.front().arg == trimmed,
                      shown + " trimmed " + trimmed);
    }
  }

  const std::optional<Locale> again =
      pickPreferredLocale(engine, platform, requested, supported, installed);
  ORVO_FUZZ_CHECK(again == chosen, shown);
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  orvo::fuzz::checkNormalisation(a, b);
  orvo::fuzz::checkChoice(in);
  return 0;
}
