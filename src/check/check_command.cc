/*
 * Builds the record that answers a check. handleCheck first asks the engine whether it is
 * available and, if not, emits a record with a reason and empty lists, without any locale query.
 * Otherwise it reads the supported and installed lists once, hands those same lists to
 * pickPreferredLocale, and emits them normalised. preGateCheckRecord returns its record instead of
 * writing it, and asks the engine for nothing but its id.
 */
#include "check/check_command.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform.h"
#include "engine/speech_engine.h"
#include "locale/locale_choice.h"
#include "output/error_codes.h"
#include "locale/locale_id.h"

namespace orvo {
namespace {

constexpr std::string_view kReasonTranscriberUnavailable =
    "speech_transcriber_unavailable";
constexpr std::string_view kReasonNoSupportedLocales = "no_supported_locales";

// Code-point order. For UTF-8 it is the order of the bytes read as unsigned
// values, which is what this compares regardless of char's signedness.
bool codePointLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Where char is signed, the UTF-8 byte 0xC3 would be negative and sort before "a"; as
        // unsigned it is 195 and sorts after 97.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      });
}

// The locale texts of `locales`, each once, in code-point order. Only exact
// duplicates after normalisation collapse; letter case is kept.
std::vector<std::string> localeTexts(const std::vector<Locale>& locales) {
  std::vector<std::string> texts;
  texts.reserve(locales.size());
  for (const Locale& locale : locales) {
    texts.push_back(normalizeLocaleId(locale.identifier));
  }
  // std::unique drops only neighbouring equals, so the sort must come first: "en_US", "en-GB" and
  // "en-US" end as "en-GB", "en-US".
  std::sort(texts.begin(), texts.end(), codePointLess);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// Every check record is built here, so each has the same seven keys; a missing reason or default
// locale is written as null, not left out.
Record checkRecord(bool available, std::optional<std::string_view> reason,
                   const std::string& engine, const std::string& osVersion,
                   const std::vector<std::string>& supported,
                   const std::vector<std::string>& installed,
                   const std::optional<std::string>& defaultLocale) {
  Record record = Record::object();
  record["available"] = available;
  record["reason"] = reason ? Record(std::string(*reason)) : Record(nullptr);
  record["engine"] = engine;
  record["osVersion"] = osVersion;
  record["supportedLocales"] = Record(supported);
  record["installedLocales"] = Record(installed);
  record["defaultLocale"] =
      defaultLocale ? Record(*defaultLocale) : Record(nullptr);
  return record;
}

}  // namespace

void handleCheck(const Services& services, JsonLineWriter& out) {
  SpeechEngine& engine = services.engine;
  Platform& platform = services.platform;

  if (!engine.isAvailable()) {
    out.emitJSON(checkRecord(false, kReasonTranscriberUnavailable,
                             engine.engineId(), osVersionString(platform), {},
                             {}, std::nullopt));
    return;
  }

  const std::vector<Locale> supported = engine.supportedLocales();
  const std::vector<Locale> installed = engine.installedLocales();
  // With no request, the choice starts at the user's preferred languages. It may still find a
  // locale when the supported list is empty, so defaultLocale can be set while available is false.
  const std::optional<Locale> chosen =
      pickPreferredLocale(engine, platform, std::nullopt, supported, installed);

  // Installed models play no part: one supported locale is enough, even when the installed list is
  // empty.
  const bool available = !supported.empty();
  std::optional<std::string> defaultLocale;
  // Normalised like the two lists, so that the default is spelled the same way as their entries.
  if (chosen) defaultLocale = normalizeLocaleId(chosen->identifier);

  out.emitJSON(checkRecord(available,
                           available ? std::nullopt
                                     : std::optional(kReasonNoSupportedLocales),
                           engine.engineId(), osVersionString(platform),
                           localeTexts(supported), localeTexts(installed),
                           defaultLocale));
}

Record preGateCheckRecord(const Services& services) {
  return checkRecord(false, errors::kRequiresMacos26, services.engine.engineId(),
                     osVersionString(services.platform), {}, {}, std::nullopt);
}

}  // namespace orvo
