// Helpers shared by the fuzz targets: a check that aborts with a message,
// so that libFuzzer keeps the input as a crash, and independent validators
// for what the targets assert.
#ifndef ORVO_FUZZ_FUZZ_SUPPORT_H_
#define ORVO_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::fuzz {

// Prints `what` (and `detail`, with its bytes escaped) to standard error and
// aborts.
[[noreturn]] void fail(const char* file, int line, std::string_view what,
                       std::string_view detail);

// `bytes` with every byte outside printable ASCII written as \xNN.
std::string escapeBytes(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The code points of `text`, which must be valid UTF-8.
std::vector<char32_t> codePoints(std::string_view text);

// `cps` as UTF-8.
std::string toUtf8(const std::u32string& cps);

// Splits `bytes` at every NUL: n NULs give n + 1 pieces; no bytes at all
// give no pieces.
std::vector<std::string> splitAtNul(std::string_view bytes);

}  // namespace orvo::fuzz

#define ORVO_FUZZ_CHECK(cond, detail)                                     \
  do {                                                                    \
    if (!(cond)) ::orvo::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (false)

#endif  // ORVO_FUZZ_FUZZ_SUPPORT_H_
