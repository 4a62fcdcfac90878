/*
 * Chooses a locale in falling order of preference: the request, the user's preferred languages,
 * the fixed fallback ids, the first installed locale, then the first supported one. A request that
 * is empty, "auto" or unmatched is not an error; the choice goes on as if none had been made. Only
 * a request is compared with the supported list as text, while preferred and fallback ids rely on
 * the engine's equivalence alone.
 */
#include "locale/locale_choice.h"

#include <array>
#include <cstddef>

#include "locale/locale_id.h"
#include "text/unicode_text.h"

namespace orvo {
namespace {

constexpr std::array<std::string_view, 3> kFallbackLocaleIds = {
    "zh-CN", "zh-Hans-CN", "en-US"};

constexpr std::string_view kAutoKeyword = "auto";

// The first non-empty piece of `normalized` split at "-"; the whole text
// when it has none.
std::string_view languagePart(std::string_view normalized) {
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    const std::size_t dash = normalized.find('-', pos);
    const std::size_t end = dash == std::string_view::npos ? normalized.size()
                                                           : dash;
    // Empty pieces are passed over: in "-en-us" the dash at 0 moves pos to 1, and "en" is
    // returned.
    if (end > pos) return normalized.substr(pos, end - pos);
    pos = end + 1;
  }
  return normalized;
}

std::optional<Locale> matchRequest(SpeechEngine& engine,
                                   std::string_view request,
                                   const std::vector<Locale>& supported) {
  if (auto equivalent = engine.supportedLocale(Locale{std::string(request)})) {
    return equivalent;
  }

  const std::string wanted = normalizedLowerLocaleId(request);
  std::vector<std::string> forms;
  forms.reserve(supported.size());
  for (const Locale& locale : supported) {
    forms.push_back(normalizedLowerLocaleId(locale.identifier));
  }

  // Equal forms get a full pass of their own, so that "en-gb" does not lose to an "en-us" listed
  // before it.
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (forms[i] == wanted) return supported[i];
  }

  const std::string_view language = languagePart(wanted);
  for (std::size_t i = 0; i < supported.size(); ++i) {
    // For a request "en-AU" the language is "en", and the first form beginning with it wins, so
    // the order of the supported list decides between "en-us" and "en-gb".
    if (std::string_view(forms[i]).starts_with(language)) return supported[i];
  }
  return std::nullopt;
}

}  // namespace

std::optional<Locale> pickPreferredLocale(
    SpeechEngine& engine, Platform& platform,
    const std::optional<std::string>& requested,
    const std::vector<Locale>& supported,
    const std::vector<Locale>& installed) {
  if (requested) {
    const std::string_view request = trimUnicodeWhitespace(*requested);
    if (!request.empty() && unicodeLowerCase(request) != kAutoKeyword) {
      if (auto match = matchRequest(engine, request, supported)) return match;
    }
  }

  std::vector<std::string> candidates = platform.preferredLanguages();
  candidates.insert(candidates.end(), kFallbackLocaleIds.begin(),
                    kFallbackLocaleIds.end());
  for (const std::string& candidate : candidates) {
    if (auto equivalent = engine.supportedLocale(Locale{candidate})) {
      return equivalent;
    }
  }

  if (!installed.empty()) return installed.front();
  if (!supported.empty()) return supported.front();
  return std::nullopt;
}

}  // namespace orvo
