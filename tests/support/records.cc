/*
 * Builds the expected JSON values. Each builder returns a fresh object from its arguments and
 * fixed texts, and keeps no state between calls.
 */
#include "support/records.h"

#include <cmath>

namespace orvo::testing {

using nlohmann::json;

json preparingRecord(const std::string& locale) {
  return {{"type", "status"},
          {"stage", "preparing"},
          {"locale", locale},
          {"message", "正在准备本地语音识别 (" + locale + ")…"}};
}

json downloadStartRecord(const std::string& locale) {
  return {{"type", "status"},
          {"stage", "downloading_model"},
          {"progress", 0.0},
          {"locale", locale},
          {"message", "首次使用该语言，正在下载系统离线语音模型…"}};
}

// `duration` goes in as given, without the rounding that emptyDoneRecord applies.
json transcribingRecord(const std::string& locale, double duration) {
  return {{"type", "status"},     {"stage", "transcribing"}, {"locale", locale},
          {"duration", duration}, {"progress", 0.0},         {"message", "正在离线转写音频…"}};
}

// Rounding works on hundredths: 12.346 becomes 1234.6, then 1235, then 12.35. `segments` is an
// explicit array because an empty list must not compare as null.
json emptyDoneRecord(const std::string& locale, double duration) {
  return {{"type", "done"},
          {"locale", locale},
          {"duration", std::round(duration * 100) / 100},
          {"text", ""},
          {"segments", json::array()}};
}

json errorRecord(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}

}  // namespace orvo::testing
