/*
 * Turns raw fuzz input into forms the targets can assert on, and ends the process when an
 * assertion fails. A single strict decoder, decodeOne, serves both isValidUtf8 and codePoints, so
 * the two agree on where text stops being well-formed. toUtf8 goes the other way with its own bit
 * arithmetic. No state is kept between calls.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace orvo::fuzz {

void fail(const char* file, int line, std::string_view what,
          std::string_view detail) {
  // Escaping keeps a NUL in the detail from cutting the %s output short; `what` need not end in
  // NUL, so its length goes in as the precision.
  const std::string shown = escapeBytes(detail);
  std::fprintf(stderr, "%s:%d: check failed: %.*s\n  detail: %s\n", file, line,
               static_cast<int>(what.size()), what.data(), shown.c_str());
  std::abort();
}

std::string escapeBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so a literal \x41 in the input cannot pass for an
    // escaped byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

namespace {

// Decodes one code point at `i`; returns false for an ill-formed sequence.
bool decodeOne(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int length;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end is rejected before its missing bytes are read; `i` moves only on
  // success.
  if (i + static_cast<std::size_t>(length) > s.size()) return false;
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80. E2 82 AC
  // gives 0x20AC and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(length);
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    if (!decodeOne(bytes, i, cp)) return false;
  }
  return true;
}

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    // Ill-formed input ends the loop, and the code points before it are still returned.
    if (!decodeOne(text, i, cp)) break;
    out.push_back(cp);
  }
  return out;
}

std::string toUtf8(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::vector<std::string> splitAtNul(std::string_view bytes) {
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = bytes.find('\0', start);
    out.emplace_back(bytes.substr(start, nul == std::string_view::npos
                                             ? std::string_view::npos
                                             : nul - start));
    if (nul == std::string_view::npos) break;
    // After a trailing NUL `start` equals the size, which find and substr both accept, so the last
    // piece is empty.
    start = nul + 1;
  }
  return out;
}

}  // namespace orvo::fuzz
