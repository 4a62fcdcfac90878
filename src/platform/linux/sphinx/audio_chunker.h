// Cutting a stream of PCM into chunks at pauses, so that chunks can be
// decoded independently (and in parallel) without cutting into speech.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_AUDIO_CHUNKER_H_
#define ORVO_PLATFORM_LINUX_SPHINX_AUDIO_CHUNKER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvo::sphinx {

struct ChunkingOptions {
  // A chunk is cut once maxChunkSeconds of audio have been read, at the
  // best pause between minChunkSeconds and maxChunkSeconds. Measured on
  // the LibriVox recordings joined to 150 s and 10 min, chunks of 6 to 12 s
  // decode with fewer errors than longer ones (0.23 against 0.25 for 8 to
  // 16 s and 0.29 for 15 to 30 s) and give more workers something to do.
  double minChunkSeconds = 6;
  double maxChunkSeconds = 12;
  // The shortest stretch of quiet that counts as a pause where a chunk
  // may be cut...
  double minPauseSeconds = 0.25;
  // ...and the shortest that is marked in AudioChunk::pauses.
  double minMarkedPauseSeconds = 0.15;
};

// A piece of the audio, as mono 16-bit PCM.
struct AudioChunk {
  // Position of samples[0] in the whole audio, in samples.
  std::int64_t startSample = 0;
  std::vector<std::int16_t> samples;
  // Offsets into `samples` of the middle of each pause, increasing.
  std::vector<std::size_t> pauses;
};

// The offset, within [from, to) of `samples`, of the middle of its
// quietest 100 ms; `from` when the range is shorter than 10 ms.
std::size_t quietestSample(const std::vector<std::int16_t>& samples,
                           std::size_t from, std::size_t to, int sampleRate);

// Collects PCM and hands it out in chunks. The cut points depend only on
// the audio and the options, never on how the audio was split into
// append() calls, so every run over the same audio cuts it the same way.
//
// A pause is a stretch of at least minPauseSeconds whose 10 ms frames are
// all quiet: within a margin above the quietest frames of the buffered
// audio, and well below its loudest tenth. A chunk ends in the middle of
// the longest pause in its cutting window; a window without a pause is cut
// in its quietest 100 ms.
//
// Memory: at most maxChunkSeconds of audio plus one append() is held.
class AudioChunker final {
 public:
  // REQUIRES: sampleRate >= 100; 0 < minChunkSeconds <= maxChunkSeconds.
  AudioChunker(int sampleRate, ChunkingOptions options);

  void append(const std::int16_t* samples, std::size_t count);

  // The next complete chunk, or nullopt until enough audio has arrived.
  std::optional<AudioChunk> next();

  // At the end of the audio: what is left as the last chunk, or nullopt
  // when nothing is left.
  std::optional<AudioChunk> finish();

  // Total samples appended.
  std::int64_t samplesSeen() const {
    return bufferStart_ + static_cast<std::int64_t>(buffer_.size());
  }

 private:
  AudioChunk cut(std::size_t frames);

  std::size_t frameSamples_;
  std::size_t minFrames_;
  std::size_t maxFrames_;
  std::size_t minPauseFrames_;
  std::size_t minMarkedPauseFrames_;
  std::int64_t bufferStart_ = 0;
  std::vector<std::int16_t> buffer_;
};

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_AUDIO_CHUNKER_H_
