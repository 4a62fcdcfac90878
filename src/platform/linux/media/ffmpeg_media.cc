#include "platform/linux/media/ffmpeg_media.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/media/ffmpeg_demuxer.h"
#include "platform/linux/media/ffmpeg_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace orvo::media {
namespace {

// Bounds on what a header may claim. Real audio stays far below them (DSD
// decodes to 352.8 kHz); above them a header is taken as damaged, which
// keeps the resampler from building absurd filters.
constexpr int kMaxSampleRate = 1'536'000;
constexpr int kMaxChannels = 64;  // libswresample's own limit

// Consecutive demuxer failures tolerated while it resynchronises on damaged
// data; after that the rest of the input counts as unreadable and the audio
// ends there.
constexpr int kMaxDemuxErrors = 1000;
// Times in a row the decoder may refuse a packet before it is dropped.
constexpr int kMaxRefusals = 64;

void discardLog(void*, int, const char*, std::va_list) {}

// The one place FFmpeg's logging is silenced, for the whole process: every
// entry point of this reader calls it before FFmpeg runs.
void ensureQuiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(&discardLog);
  });
}

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// An AVChannelLayout that releases what it holds.
class ChannelLayout final {
 public:
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }

  AVChannelLayout* get() { return &layout_; }
  const AVChannelLayout* get() const { return &layout_; }

 private:
  AVChannelLayout layout_{};
};

bool plausibleRate(int rate) { return rate > 0 && rate <= kMaxSampleRate; }
bool plausibleChannels(int channels) {
  return channels > 0 && channels <= kMaxChannels;
}

// Which stream of the input a decoder reads, fixed when the file is opened
// so that every later reader decodes the same one.
struct StreamChoice {
  int index = -1;
  AVCodecID codec = AV_CODEC_ID_NONE;
};

// One pass over the chosen audio stream: demuxing and decoding, with
// damaged packets skipped.
class AudioDecoder final {
 public:
  // Opens the input and the best audio stream (when `choice` is empty) or
  // the chosen one.
  static StatusOr<std::unique_ptr<AudioDecoder>> open(
      std::shared_ptr<InputFile> input, const std::optional<StreamChoice>& choice);

  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  const AVStream& stream() const { return *demuxer_->context()->streams[choice_.index]; }
  const StreamChoice& choice() const { return choice_; }
  int sampleRate() const { return codec_->sample_rate; }

  // The next decoded frame, owned by the decoder and valid until the next
  // call; nullptr after the last one.
  StatusOr<AVFrame*> nextFrame();

 private:
  AudioDecoder() = default;
  Status feed();

  std::unique_ptr<Demuxer> demuxer_;
  StreamChoice choice_;
  CodecPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;
  bool packetPending_ = false;  // packet_ holds data the decoder refused
  int refusals_ = 0;
  int demuxErrors_ = 0;
  bool inputEnded_ = false;
  bool flushSent_ = false;
  bool finished_ = false;
};

StatusOr<std::unique_ptr<AudioDecoder>> AudioDecoder::open(
    std::shared_ptr<InputFile> input, const std::optional<StreamChoice>& choice) {
  auto demuxed = Demuxer::open(std::move(input));
  if (!demuxed.ok()) return demuxed.status();
  std::unique_ptr<AudioDecoder> decoder(new AudioDecoder());
  decoder->demuxer_ = std::move(demuxed).value();
  AVFormatContext* format = decoder->demuxer_->context();

  const AVCodec* codec = nullptr;
  int index = -1;
  if (!choice) {
    index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return Status::Error(std::string(kNoAudioStream));
  } else {
    index = choice->index;
    if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams ||
        format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
        format->streams[index]->codecpar->codec_id != choice->codec) {
      return mediaFailure(kCannotRead, "文件在读取期间发生了变化");
    }
    codec = avcodec_find_decoder(choice->codec);
    if (codec == nullptr) return Status::Error(std::string(kNoAudioStream));
  }
  AVStream* stream = format->streams[index];
  decoder->choice_ = {index, stream->codecpar->codec_id};

  const int declaredChannels = stream->codecpar->ch_layout.nb_channels;
  if (declaredChannels > kMaxChannels) {
    return mediaFailure(kNoAudioStream, "声道数无效：" + std::to_string(declaredChannels));
  }

  decoder->codec_.reset(avcodec_alloc_context3(codec));
  if (!decoder->codec_) return ffmpegError(kNoAudioStream, AVERROR(ENOMEM));
  AVCodecContext* context = decoder->codec_.get();
  int ret = avcodec_parameters_to_context(context, stream->codecpar);
  if (ret < 0) return ffmpegError(kNoAudioStream, ret);
  context->pkt_timebase = stream->time_base;
  context->thread_count = 1;
  ret = avcodec_open2(context, codec, nullptr);
  if (ret < 0) return ffmpegError(kNoAudioStream, ret);
  if (!plausibleRate(context->sample_rate)) {
    return mediaFailure(kNoAudioStream, "采样率无效：" + std::to_string(context->sample_rate));
  }

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  decoder->packet_.reset(av_packet_alloc());
  decoder->frame_.reset(av_frame_alloc());
  if (!decoder->packet_ || !decoder->frame_) {
    return ffmpegError(kDecodeFailed, AVERROR(ENOMEM));
  }
  return decoder;
}

StatusOr<AVFrame*> AudioDecoder::nextFrame() {
  av_frame_unref(frame_.get());
  while (!finished_) {
    const int ret = avcodec_receive_frame(codec_.get(), frame_.get());
    if (ret == 0) {
      refusals_ = 0;
      if (frame_->nb_samples > 0) return frame_.get();
      av_frame_unref(frame_.get());
      continue;
    }
    if (ret == AVERROR_EOF) {
      finished_ = true;
      break;
    }
    // AVERROR(EAGAIN) asks for input; any other code is damaged data, which
    // costs at most what the decoder held. Either way feeding goes on.
    if (Status status = feed(); !status.ok()) return status;
  }
  return nullptr;
}

Status AudioDecoder::feed() {
  if (inputEnded_) {
    if (flushSent_) {
      // Asked for input after the end had been signalled: nothing is left.
      finished_ = true;
      return Status::Ok();
    }
    if (avcodec_send_packet(codec_.get(), nullptr) != AVERROR(EAGAIN)) flushSent_ = true;
    return Status::Ok();
  }

  AVFormatContext* format = demuxer_->context();
  while (!packetPending_) {
    const int ret = av_read_frame(format, packet_.get());
    if (ret < 0) {
      if (demuxer_->readError() != 0) return ffmpegError(kCannotRead, demuxer_->readError());
      // Anything else is damaged data (a packet size too large to allocate
      // included), which the demuxer skips on the next call.
      if (ret != AVERROR_EOF && ++demuxErrors_ <= kMaxDemuxErrors) continue;
      inputEnded_ = true;
      return Status::Ok();
    }
    demuxErrors_ = 0;
    if (packet_->stream_index == choice_.index) {
      packetPending_ = true;
    } else {
      av_packet_unref(packet_.get());
    }
  }

  const int ret = avcodec_send_packet(codec_.get(), packet_.get());
  if (ret == AVERROR(EAGAIN) && ++refusals_ <= kMaxRefusals) {
    return Status::Ok();  // kept: the decoder has output to hand over first
  }
  // A failure means a damaged packet, which is dropped.
  av_packet_unref(packet_.get());
  packetPending_ = false;
  refusals_ = 0;
  return Status::Ok();
}

// Converts decoded frames of any layout, format and rate to mono signed
// 16-bit PCM at one rate. Follows parameter changes within a stream.
class MonoConverter final {
 public:
  explicit MonoConverter(int outRate) : outRate_(outRate) {}

  // Appends `frame`, converted, to `out`. A frame with implausible
  // parameters is damaged and skipped.
  Status convert(const AVFrame& frame, std::vector<std::int16_t>& out);

  // Appends what the resampler still holds to `out`.
  Status flush(std::vector<std::int16_t>& out);

 private:
  bool matches(const AVFrame& frame) const;
  Status configure(const AVFrame& frame);
  Status run(const std::uint8_t** in, int inCount, std::vector<std::int16_t>& out);

  const int outRate_;
  SwrPtr swr_;
  int inRate_ = 0;
  int inFormat_ = AV_SAMPLE_FMT_NONE;
  ChannelLayout inLayout_;
};

bool MonoConverter::matches(const AVFrame& frame) const {
  return swr_ && frame.sample_rate == inRate_ && frame.format == inFormat_ &&
         av_channel_layout_compare(&frame.ch_layout, inLayout_.get()) == 0;
}

Status MonoConverter::configure(const AVFrame& frame) {
  swr_.reset();
  av_channel_layout_uninit(inLayout_.get());
  int ret = av_channel_layout_copy(inLayout_.get(), &frame.ch_layout);
  if (ret < 0) return ffmpegError(kConvertFailed, ret);
  inRate_ = frame.sample_rate;
  inFormat_ = frame.format;

  const int channels = frame.ch_layout.nb_channels;
  ChannelLayout in;
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(in.get(), channels);
  } else if ((ret = av_channel_layout_copy(in.get(), &frame.ch_layout)) < 0) {
    return ffmpegError(kConvertFailed, ret);
  }
  ChannelLayout mono;
  av_channel_layout_default(mono.get(), 1);
  const auto format = static_cast<AVSampleFormat>(frame.format);

  auto make = [&](bool equalMix) -> int {
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, mono.get(), AV_SAMPLE_FMT_S16, outRate_,
                                in.get(), format, frame.sample_rate, 0, nullptr);
    swr_.reset(raw);
    if (r < 0) return r;
    if (equalMix) {
      const std::vector<double> matrix(channels, 1.0 / channels);
      if ((r = swr_set_matrix(raw, matrix.data(), channels)) < 0) return r;
    }
    return swr_init(raw);
  };
  ret = make(false);
  // The rematrixer knows no rule for some layouts (unnamed or ambisonic
  // ones); those are mixed down with equal weights.
  if (ret < 0) ret = make(true);
  if (ret < 0) {
    swr_.reset();
    return ffmpegError(kConvertFailed, ret);
  }
  return Status::Ok();
}

Status MonoConverter::run(const std::uint8_t** in, int inCount,
                          std::vector<std::int16_t>& out) {
  const int capacity = swr_get_out_samples(swr_.get(), inCount);
  if (capacity < 0) return ffmpegError(kConvertFailed, capacity);
  if (capacity == 0) return Status::Ok();
  const std::size_t used = out.size();
  out.resize(used + static_cast<std::size_t>(capacity));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + used);
  const int got = swr_convert(swr_.get(), &dst, capacity, in, inCount);
  if (got < 0) {
    out.resize(used);
    return ffmpegError(kConvertFailed, got);
  }
  out.resize(used + static_cast<std::size_t>(got));
  return Status::Ok();
}

Status MonoConverter::convert(const AVFrame& frame, std::vector<std::int16_t>& out) {
  if (!plausibleRate(frame.sample_rate) ||
      !plausibleChannels(frame.ch_layout.nb_channels) ||
      frame.format < 0 || frame.format >= AV_SAMPLE_FMT_NB) {
    return Status::Ok();
  }
  if (!matches(frame)) {
    if (swr_) {
      if (Status status = flush(out); !status.ok()) return status;
    }
    if (Status status = configure(frame); !status.ok()) return status;
  }
  return run(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples, out);
}

Status MonoConverter::flush(std::vector<std::int16_t>& out) {
  if (!swr_) return Status::Ok();
  return run(nullptr, 0, out);
}

class FfmpegPcmReader final : public PcmReader {
 public:
  FfmpegPcmReader(std::unique_ptr<AudioDecoder> decoder, int sampleRate)
      : decoder_(std::move(decoder)), converter_(sampleRate) {}

  StatusOr<std::size_t> read(std::int16_t* out, std::size_t maxSamples) override {
    if (!failure_.ok()) return failure_;
    if (maxSamples == 0) return std::size_t{0};
    // pending_ holds the conversion of one decoded frame at most, so memory
    // stays bounded however long the input is.
    while (next_ == pending_.size()) {
      if (ended_) return std::size_t{0};
      pending_.clear();
      next_ = 0;
      if (Status status = refill(); !status.ok()) {
        failure_ = status;
        return status;
      }
    }
    const std::size_t n = std::min(maxSamples, pending_.size() - next_);
    std::copy_n(pending_.data() + next_, n, out);
    next_ += n;
    return n;
  }

 private:
  Status refill() {
    auto frame = decoder_->nextFrame();
    if (!frame.ok()) return frame.status();
    if (frame.value() == nullptr) {
      ended_ = true;
      return converter_.flush(pending_);
    }
    return converter_.convert(*frame.value(), pending_);
  }

  std::unique_ptr<AudioDecoder> decoder_;
  MonoConverter converter_;
  std::vector<std::int16_t> pending_;
  std::size_t next_ = 0;
  bool ended_ = false;
  Status failure_;
};

// The stream's stated duration in frames at `rate`, if it states one.
std::optional<std::int64_t> statedLength(const AVStream& stream, int rate) {
  if (stream.duration == AV_NOPTS_VALUE || stream.duration < 0 ||
      stream.time_base.num <= 0 || stream.time_base.den <= 0) {
    return std::nullopt;
  }
  const std::int64_t frames = av_rescale_q(stream.duration, stream.time_base, AVRational{1, rate});
  if (frames < 0) return std::nullopt;  // the rescale overflowed
  return frames;
}

// Decodes the whole stream and counts its frames at `rate`. A failure ends
// the count with what was decoded until then.
std::int64_t countFrames(AudioDecoder& decoder, int rate) {
  std::int64_t total = 0;
  for (;;) {
    auto frame = decoder.nextFrame();
    if (!frame.ok() || frame.value() == nullptr) return total;
    const AVFrame& f = *frame.value();
    std::int64_t n = f.nb_samples;
    if (f.sample_rate != rate && plausibleRate(f.sample_rate)) {
      n = av_rescale(n, rate, f.sample_rate);
    }
    if (n > std::numeric_limits<std::int64_t>::max() - total) return total;
    total += n;
  }
}

class FfmpegAudioFile final : public AudioFile {
 public:
  FfmpegAudioFile(std::shared_ptr<InputFile> input, std::unique_ptr<AudioDecoder> decoder)
      : input_(std::move(input)),
        choice_(decoder->choice()),
        sampleRate_(decoder->sampleRate()),
        length_(statedLength(decoder->stream(), sampleRate_)),
        fresh_(std::move(decoder)) {}

  double sampleRate() const override { return sampleRate_; }

  std::int64_t length() override {
    if (!length_) {
      auto decoder = takeDecoder();
      length_ = decoder.ok() ? countFrames(*decoder.value(), sampleRate_) : 0;
    }
    return *length_;
  }

  StatusOr<std::unique_ptr<PcmReader>> openPcm(int sampleRate) override {
    if (!plausibleRate(sampleRate)) {
      return mediaFailure(kConvertFailed, "目标采样率无效：" + std::to_string(sampleRate));
    }
    auto decoder = takeDecoder();
    if (!decoder.ok()) return decoder.status();
    return std::unique_ptr<PcmReader>(
        new FfmpegPcmReader(std::move(decoder).value(), sampleRate));
  }

 private:
  // The decoder made when the file was opened, while it is unused; after
  // that a new one that reads from the beginning.
  StatusOr<std::unique_ptr<AudioDecoder>> takeDecoder() {
    if (fresh_) return std::move(fresh_);
    return AudioDecoder::open(input_, choice_);
  }

  const std::shared_ptr<InputFile> input_;
  const StreamChoice choice_;
  const int sampleRate_;
  std::optional<std::int64_t> length_;
  std::unique_ptr<AudioDecoder> fresh_;
};

class FfmpegMediaReader final : public MediaReader {
 public:
  std::optional<double> containerDuration(const std::string& path) override {
    auto input = openLocalFile(path);
    if (!input.ok()) return std::nullopt;
    return probeContainerDuration(std::move(input).value());
  }

  StatusOr<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override {
    auto input = openLocalFile(path);
    if (!input.ok()) return input.status();
    return openAudioInput(std::move(input).value());
  }
};

}  // namespace

std::unique_ptr<MediaReader> makeFfmpegMediaReader() {
  ensureQuiet();
  return std::make_unique<FfmpegMediaReader>();
}

std::optional<double> probeContainerDuration(std::shared_ptr<InputFile> input) {
  ensureQuiet();
  auto demuxer = Demuxer::open(std::move(input));
  if (!demuxer.ok()) return std::nullopt;
  const std::int64_t duration = demuxer.value()->context()->duration;
  if (duration == AV_NOPTS_VALUE) return std::nan("");
  return static_cast<double>(duration) / AV_TIME_BASE;
}

StatusOr<std::unique_ptr<AudioFile>> openAudioInput(std::shared_ptr<InputFile> input) {
  ensureQuiet();
  auto decoder = AudioDecoder::open(input, std::nullopt);
  if (!decoder.ok()) return decoder.status();
  return std::unique_ptr<AudioFile>(
      new FfmpegAudioFile(std::move(input), std::move(decoder).value()));
}

}  // namespace orvo::media
