/*
 * Builds failure Status values: ffmpegError() finds a text for the code and leaves the wording to
 * mediaFailure().
 */
#include "platform/linux/media/ffmpeg_error.h"

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace orvo::media {

Status ffmpegError(std::string_view what, int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  std::string detail;
  // av_strerror() returns a negative value when it has no description for the code; the number is
  // shown then.
  if (av_strerror(averror, text, sizeof text) == 0 && text[0] != '\0') {
    detail = text;
  } else {
    detail = "错误码 " + std::to_string(averror);
  }
  return mediaFailure(what, detail);
}

Status mediaFailure(std::string_view what, std::string_view detail) {
  std::string description(what);
  description += "（";
  description += detail;
  description += "）";
  return Status::Error(std::move(description));
}

}  // namespace orvo::media
