#include "locale/locale_choice.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvo {
namespace {

constexpr std::array<std::string_view, 3> kFallbackLocaleIds = {
    "zh-CN", "zh-Hans-CN", "en-US"};

constexpr std::string_view kAutoKeyword = "auto";

// Tab, U+000A..U+000D, U+0085 and the separators of general category Z.
bool isTrimmedCodePoint(UChar32 c) {
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  return c >= 0 && (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// `text` without the trimmed code points at either end. The bytes in
// between are kept as they are; an ill-formed sequence counts as a kept
// character.
std::string_view trimWhitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());

  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isTrimmedCodePoint(c)) break;
    begin = next;
  }

  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (!isTrimmedCodePoint(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin),
                     static_cast<std::size_t>(end - begin));
}

// Unicode default lower-casing: the root locale keeps the result the same
// whatever locale the user runs in (a Turkish default would map "I" to a
// dotless "ı").
std::string lowerCase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The first non-empty piece of `normalized` split at "-"; the whole text
// when it has none.
std::string_view languagePart(std::string_view normalized) {
  std::size_t pos = 0;
  while (pos < normalized.size()) {
    const std::size_t dash = normalized.find('-', pos);
    const std::size_t end = dash == std::string_view::npos ? normalized.size()
                                                           : dash;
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

  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (forms[i] == wanted) return supported[i];
  }

  const std::string_view language = languagePart(wanted);
  for (std::size_t i = 0; i < supported.size(); ++i) {
    if (std::string_view(forms[i]).starts_with(language)) return supported[i];
  }
  return std::nullopt;
}

}  // namespace

std::string normalizeLocaleId(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string normalizedLowerLocaleId(std::string_view id) {
  return lowerCase(normalizeLocaleId(id));
}

bool localeIdsMatch(std::string_view a, std::string_view b) {
  return normalizedLowerLocaleId(a) == normalizedLowerLocaleId(b);
}

std::optional<Locale> pickPreferredLocale(
    SpeechEngine& engine, Platform& platform,
    const std::optional<std::string>& requested,
    const std::vector<Locale>& supported,
    const std::vector<Locale>& installed) {
  if (requested) {
    const std::string_view request = trimWhitespace(*requested);
    if (!request.empty() && lowerCase(request) != kAutoKeyword) {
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
