// Unicode operations on UTF-8 text that several floors share, with ICU.
#ifndef ORVO_TEXT_UNICODE_TEXT_H_
#define ORVO_TEXT_UNICODE_TEXT_H_

#include <string>
#include <string_view>

namespace orvo {

// Whether `c` is whitespace or a newline: U+0009..U+000D, U+0085 and the
// separators of general category Z (Zs, Zl, Zp).
bool isUnicodeWhitespace(char32_t c);

// `text` without whitespace (isUnicodeWhitespace) at either end. The bytes
// in between are kept as they are; an ill-formed sequence counts as a kept
// character.
// REQUIRES: text.size() fits in an int32_t (ICU's index type)
std::string_view trimUnicodeWhitespace(std::string_view text);

// Unicode default lower-casing, the same whatever the user's locale (a
// Turkish default would map "I" to a dotless "ı"). An ill-formed sequence
// becomes U+FFFD.
std::string unicodeLowerCase(std::string_view text);

}  // namespace orvo

#endif  // ORVO_TEXT_UNICODE_TEXT_H_
