// Reading audio from files.
//
// The media seam: the transcribe command measures and opens its input
// through these interfaces only. The real implementation sits on FFmpeg in
// platform/linux/; tests use doubles.
//
// Abstract so it can be mocked out for tests.
#ifndef ORVO_ENGINE_MEDIA_H_
#define ORVO_ENGINE_MEDIA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/status.h"

namespace orvo {

// A stream of mono signed 16-bit PCM at the rate it was opened with.
class PcmReader {
 public:
  virtual ~PcmReader() = default;

  // Reads up to `maxSamples` samples into `out`. Returns the number read;
  // 0 means the end of the audio. Damaged packets are skipped; a read error
  // that is not the end of the file is a failed status.
  virtual StatusOr<std::size_t> read(std::int16_t* out,
                                     std::size_t maxSamples) = 0;
};

// An audio file opened for reading (its best audio stream).
class AudioFile {
 public:
  virtual ~AudioFile() = default;

  // Sample frames per second of the decoded audio.
  virtual double sampleRate() const = 0;

  // Length in sample frames: from the stream's stated duration when it has
  // one, otherwise by counting decoded frames. Never fails; 0 when nothing
  // can be decoded.
  virtual std::int64_t length() = 0;

  // Starts reading the audio from its beginning as mono 16-bit PCM at
  // `sampleRate` Hz. The reader may be used on another thread than the one
  // that opened it, but only one reader at a time.
  virtual StatusOr<std::unique_ptr<PcmReader>> openPcm(int sampleRate) = 0;
};

class MediaReader {
 public:
  virtual ~MediaReader() = default;

  // The duration, in seconds, that the file's container states, unchecked
  // (it may be 0, negative, NaN or infinite); nullopt when the file cannot
  // be probed at all.
  virtual std::optional<double> containerDuration(const std::string& path) = 0;

  // Opens the file's best audio stream for decoding. Fails, with a short
  // description for people, when the path is not a regular file, cannot be
  // read, or holds no decodable audio stream.
  virtual StatusOr<std::unique_ptr<AudioFile>> openAudioFile(
      const std::string& path) = 0;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_MEDIA_H_
