// An FFmpeg demuxer over an InputFile, fenced in.
//
// The demuxer reads only the InputFile: every nested open a format asks for
// (playlists, segment lists, image sequences, external references) is
// refused, no protocol may be opened, and formats whose whole purpose is to
// read other files or the network are refused outright.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_DEMUXER_H_
#define ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_DEMUXER_H_

#include <memory>
#include <string_view>

#include "engine/status.h"
#include "platform/linux/media/input_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace orvo::media {

// Whether the demuxer named `formatName` (FFmpeg's name list, comma
// separated, such as "mov,mp4,m4a,3gp,3g2,mj2") is refused.
bool isRefusedFormat(std::string_view formatName);

class Demuxer final {
 public:
  // Probes the input's format and reads its headers and stream parameters.
  // The description of a failure starts with kCannotRead.
  static StatusOr<std::unique_ptr<Demuxer>> open(std::shared_ptr<InputFile> input);

  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer();

  AVFormatContext* context() const { return format_.get(); }

  // The first read error (not the end of the input) met so far, as an
  // AVERROR value, or 0. Demuxers may report such an error as the end of the
  // input, so callers ask here whenever reading stops.
  int readError() const;

 private:
  struct IoState;
  struct AvioDeleter {
    void operator()(AVIOContext* avio) const;
  };
  struct FormatDeleter {
    void operator()(AVFormatContext* format) const;
  };

  Demuxer();

  // Destroyed in reverse order: the format context before the I/O context
  // it reads through, and that before the state its callbacks use.
  std::unique_ptr<IoState> io_;
  std::unique_ptr<AVIOContext, AvioDeleter> avio_;
  std::unique_ptr<AVFormatContext, FormatDeleter> format_;
};

}  // namespace orvo::media

#endif  // ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_DEMUXER_H_
