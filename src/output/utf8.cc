#include "output/utf8.h"

#include <cstddef>

namespace orvo {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the well-formed sequence that `lead` starts, and the range
// its second byte must lie in; 0 for a byte that starts none.
struct LeadInfo {
  int length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadInfo leadInfo(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The length of the well-formed sequence at bytes[i], or 0 when none
// starts there; `*taken` is then the length of the maximal ill-formed
// subsequence (at least 1).
std::size_t sequenceAt(std::string_view bytes, std::size_t i, std::size_t* taken) {
  const LeadInfo info = leadInfo(static_cast<unsigned char>(bytes[i]));
  if (info.length == 1) return 1;
  *taken = 1;
  if (info.length == 0) return 0;
  while (*taken < static_cast<std::size_t>(info.length) && i + *taken < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i + *taken]);
    const unsigned char low = *taken == 1 ? info.secondLow : 0x80;
    const unsigned char high = *taken == 1 ? info.secondHigh : 0xBF;
    if (b < low || b > high) break;
    ++*taken;
  }
  return *taken == static_cast<std::size_t>(info.length) ? *taken : 0;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t taken = 0;
    const std::size_t n = sequenceAt(bytes, i, &taken);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t taken = 0;
    const std::size_t n = sequenceAt(bytes, i, &taken);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // A sequence cut short is one maximal ill-formed subsequence.
      out.append(kReplacement);
      i += taken;
    }
  }
  return out;
}

}  // namespace orvo
