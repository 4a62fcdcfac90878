#include "platform/linux/media/ffmpeg_demuxer.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/linux/media/ffmpeg_error.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace orvo::media {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

// Demuxers that exist to read other files, network streams or playlists.
// The refused nested opens and the empty protocol list already keep them
// from reaching anything; naming them refuses them before they start and
// gives a clear failure.
constexpr std::array<std::string_view, 10> kRefusedFormats = {
    "concat", "hls", "dash", "image2", "imf",
    "sdp",    "rtsp", "rtp", "sap", "webm_dash_manifest",
};

// Every nested open (a playlist's segments, another file a container
// points to) is refused: only the input itself is read.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int,
                     AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

// The I/O callbacks' view of the input: each demuxer keeps its own read
// position, so several demuxers can read one InputFile independently.
struct Demuxer::IoState {
  std::shared_ptr<InputFile> input;
  std::int64_t position = 0;
  int readError = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* io = static_cast<IoState*>(opaque);
    if (size <= 0) return 0;
    const std::int64_t n =
        io->input->readAt(io->position, buf, static_cast<std::size_t>(size));
    if (n < 0) {
      const int error = AVERROR(static_cast<int>(-n));
      if (io->readError == 0) io->readError = error;
      return error;
    }
    if (n == 0) return AVERROR_EOF;
    io->position += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<IoState*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
      const std::int64_t size = io->input->size();
      return size < 0 ? AVERROR(static_cast<int>(-size)) : size;
    }
    std::int64_t base = 0;
    switch (whence) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        base = io->position;
        break;
      case SEEK_END: {
        base = io->input->size();
        if (base < 0) return AVERROR(static_cast<int>(-base));
        break;
      }
      default:
        return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) ||
        base + offset < 0) {
      return AVERROR(EINVAL);
    }
    io->position = base + offset;
    return io->position;
  }
};

void Demuxer::AvioDeleter::operator()(AVIOContext* avio) const {
  // FFmpeg may have replaced the buffer handed to avio_alloc_context().
  av_freep(&avio->buffer);
  avio_context_free(&avio);
}

void Demuxer::FormatDeleter::operator()(AVFormatContext* format) const {
  avformat_close_input(&format);
}

bool isRefusedFormat(std::string_view formatName) {
  while (!formatName.empty()) {
    const std::size_t comma = formatName.find(',');
    const std::string_view name = formatName.substr(0, comma);
    for (std::string_view refused : kRefusedFormats) {
      if (name == refused) return true;
    }
    if (comma == std::string_view::npos) break;
    formatName.remove_prefix(comma + 1);
  }
  return false;
}

Demuxer::Demuxer() = default;
Demuxer::~Demuxer() = default;

int Demuxer::readError() const { return io_->readError; }

StatusOr<std::unique_ptr<Demuxer>> Demuxer::open(std::shared_ptr<InputFile> input) {
  std::unique_ptr<Demuxer> demuxer(new Demuxer());
  demuxer->io_ = std::make_unique<IoState>();
  demuxer->io_->input = std::move(input);
  IoState* io = demuxer->io_.get();

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return ffmpegError(kCannotRead, AVERROR(ENOMEM));
  AVIOContext* avio = avio_alloc_context(buffer, kIoBufferSize, 0, io,
                                         &IoState::read, nullptr, &IoState::seek);
  if (avio == nullptr) {
    av_free(buffer);
    return ffmpegError(kCannotRead, AVERROR(ENOMEM));
  }
  demuxer->avio_.reset(avio);

  // Probe first, so that a refused format is never handed the input. The
  // empty name keeps the path away from FFmpeg, file extension included.
  const AVInputFormat* format = nullptr;
  int ret = av_probe_input_buffer2(avio, &format, "", nullptr, 0, 0);
  if (io->readError != 0) return ffmpegError(kCannotRead, io->readError);
  if (ret < 0) return ffmpegError(kCannotRead, ret);
  if (isRefusedFormat(format->name)) {
    return mediaFailure(kCannotRead, std::string("不支持引用其他文件的格式：") + format->name);
  }

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return ffmpegError(kCannotRead, AVERROR(ENOMEM));
  context->pb = avio;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = &refuseNestedOpen;
  AVDictionary* options = nullptr;
  // No protocol matches this list. Unlike io_open, the list is handed on to
  // the demuxers a format opens inside itself (the concat demuxer does so)
  // and binds formats that open URLs directly, so they get nothing either.
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // On failure avformat_open_input() frees the context itself.
  ret = avformat_open_input(&context, "", format, &options);
  av_dict_free(&options);
  if (ret < 0) {
    if (io->readError != 0) return ffmpegError(kCannotRead, io->readError);
    return ffmpegError(kCannotRead, ret);
  }
  demuxer->format_.reset(context);

  // A failure here only means some stream parameters stay unknown; the
  // caller finds out whether a usable audio stream remains.
  avformat_find_stream_info(context, nullptr);
  if (io->readError != 0) return ffmpegError(kCannotRead, io->readError);
  return demuxer;
}

}  // namespace orvo::media
