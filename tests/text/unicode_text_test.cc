#include "text/unicode_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(TrimUnicodeWhitespaceTest, TrimsSeparatorsAndControlBlanksOnly) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},                      // U+0085, U+00A0 (Zs)
      {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+3000, U+2028 (Zl), U+2029 (Zp)
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // U+200B is a format character
      {"\x1fx\x1f", "\x1fx\x1f"},                      // other controls stay
      {" \xff x \xff ", "\xff x \xff"},                // ill-formed bytes are kept
      {" \xe3\x80", "\xe3\x80"},                       // a truncated sequence too
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trimUnicodeWhitespace(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(UnicodeLowerCaseTest, LowerCasesBeyondAsciiAndRepairsIllFormedBytes) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"AbC", "abc"},
      {"\xc3\x89", "\xc3\xa9"},     // É -> é
      {"\xce\xa3", "\xcf\x83"},     // Σ -> σ
      {"I", "i"},                   // never the Turkish dotless ı
      {"A\xff", "a\xef\xbf\xbd"},   // an ill-formed byte becomes U+FFFD
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(unicodeLowerCase(c.in), c.out) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace orvo
