// A test double of AudioFile that serves the samples of a 16-bit mono WAV
// file, or of samples held in memory, at their own rate.
#ifndef ORVO_TESTS_PLATFORM_LINUX_SPHINX_WAV_AUDIO_FILE_H_
#define ORVO_TESTS_PLATFORM_LINUX_SPHINX_WAV_AUDIO_FILE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/media.h"
#include "engine/status.h"

namespace orvo::sphinx::testing {

// The samples of a canonical 16-bit mono PCM WAV file, or nullopt.
inline std::optional<std::vector<std::int16_t>> readWavSamples(
    const std::string& path, int* sampleRate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  bool formatOk = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      formatOk = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
      *sampleRate = static_cast<int>(u32(body + 4));
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && formatOk) {
      const std::size_t n =
          std::min<std::size_t>(size, bytes.size() - body) / 2;
      std::vector<std::int16_t> samples(n);
      std::memcpy(samples.data(), bytes.data() + body, n * 2);
      return samples;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Serves `samples` at `rate`, and fails a read once `failAfter` samples
// have been served, when set.
class MemoryAudioFile final : public AudioFile {
 public:
  MemoryAudioFile(std::vector<std::int16_t> samples, int rate)
      : samples_(std::move(samples)), rate_(rate) {}

  std::optional<std::size_t> failAfter;
  // Runs before each read with the number of samples served so far.
  std::function<void(std::size_t)> beforeRead;
  int openedAtRate = 0;

  double sampleRate() const override { return rate_; }
  std::int64_t length() override {
    return static_cast<std::int64_t>(samples_.size());
  }
  StatusOr<std::unique_ptr<PcmReader>> openPcm(int sampleRate) override {
    openedAtRate = sampleRate;
    if (sampleRate != rate_) {
      return Status::Error("test audio is at another rate");
    }
    return std::unique_ptr<PcmReader>(new Reader(*this));
  }

 private:
  class Reader final : public PcmReader {
   public:
    explicit Reader(const MemoryAudioFile& file) : file_(file) {}
    StatusOr<std::size_t> read(std::int16_t* out,
                               std::size_t maxSamples) override {
      if (file_.beforeRead) file_.beforeRead(pos_);
      if (file_.failAfter && pos_ >= *file_.failAfter) {
        return Status::Error("读取音频失败：测试");
      }
      std::size_t n = std::min(maxSamples, file_.samples_.size() - pos_);
      if (file_.failAfter) n = std::min(n, *file_.failAfter - pos_);
      std::copy_n(file_.samples_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  n, out);
      pos_ += n;
      return n;
    }

   private:
    const MemoryAudioFile& file_;
    std::size_t pos_ = 0;
  };

  std::vector<std::int16_t> samples_;
  int rate_;
};

}  // namespace orvo::sphinx::testing

#endif  // ORVO_TESTS_PLATFORM_LINUX_SPHINX_WAV_AUDIO_FILE_H_
