// Repairing text that must go into a record: JSON strings are UTF-8.
#ifndef ORVO_OUTPUT_UTF8_H_
#define ORVO_OUTPUT_UTF8_H_

#include <string>
#include <string_view>

namespace orvo {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, everything else is kept.
std::string toValidUtf8(std::string_view bytes);

// Whether `bytes` is valid UTF-8 (toValidUtf8 would return it unchanged).
bool isValidUtf8(std::string_view bytes);

}  // namespace orvo

#endif  // ORVO_OUTPUT_UTF8_H_
