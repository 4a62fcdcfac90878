// Failures of the media backend as Status values.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_ERROR_H_
#define ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_ERROR_H_

#include <string_view>

#include "engine/status.h"

namespace orvo::media {

// What failed, as the start of a description for people.
inline constexpr std::string_view kCannotRead = "无法读取音频文件";
inline constexpr std::string_view kNoAudioStream = "文件中没有可解码的音频流";
inline constexpr std::string_view kDecodeFailed = "音频解码失败";
inline constexpr std::string_view kConvertFailed = "音频格式转换失败";

// The one conversion of FFmpeg's error codes (AVERROR values, which include
// negated errno values) into a Status: `what` followed by the library's own
// text for the code in full-width parentheses, for example
// "无法读取音频文件（Invalid data found when processing input）".
// REQUIRES: averror < 0
Status ffmpegError(std::string_view what, int averror);

// A failure whose detail is our own text: "what（detail）".
Status mediaFailure(std::string_view what, std::string_view detail);

}  // namespace orvo::media

#endif  // ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_ERROR_H_
