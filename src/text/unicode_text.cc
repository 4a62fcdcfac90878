/*
 * Trims and lower-cases UTF-8 text with ICU. Trimming decodes one code point at a time from each
 * end and returns a view into the caller's buffer, so the result lives only as long as that
 * buffer; lower-casing goes through UTF-16 and returns a new string.
 */
#include "text/unicode_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvo {
namespace {

bool isTrimmed(UChar32 c) {
  // ICU's decoding macros give a negative value for an ill-formed sequence, which ends the trim
  // there.
  return c >= 0 && isUnicodeWhitespace(static_cast<char32_t>(c));
}

}  // namespace

bool isUnicodeWhitespace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  return c <= 0x10FFFF && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

std::string_view trimUnicodeWhitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());

  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isTrimmed(c)) break;
    begin = next;
  }

  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // Stepping back stops at `begin`; for all-whitespace text `begin` already equals `length`, so
    // the result is empty.
    U8_PREV(s, begin, previous, c);
    if (!isTrimmed(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin),
                     static_cast<std::size_t>(end - begin));
}

std::string unicodeLowerCase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace orvo
