/*
 * Buffers PCM and cuts it where the sound is quietest, working on the levels of 10 ms frames. Each
 * cut is decided on exactly the first maxFrames_ frames of the buffer; the longest pause in the
 * allowed range wins, and the quietest window is the fallback. Cutting moves samples from the
 * front of the buffer into a chunk, marks the chunk's own pauses and advances the stream position.
 * Callers append, drain next() until it gives nullopt, and call finish() once at the end.
 */
#include "platform/linux/sphinx/audio_chunker.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace orvo::sphinx {
namespace {

// Frames this far above the quietest ones still count as quiet...
constexpr double kQuietMarginDb = 12;
// ...as long as they stay this far below the loud ones (the top tenth), so
// that audio without pauses has no quiet frames at all.
constexpr double kBelowLoudDb = 10;
constexpr double kLoudQuantile = 0.9;
// "The quietest ones": this share of the buffered frames.
constexpr double kFloorQuantile = 0.05;
// The fallback cut looks for the quietest stretch of this many frames.
constexpr std::size_t kQuietWindowFrames = 10;

// Takes a copy because nth_element() reorders it, and needs at least one value. The rank is
// rounded down: for 1200 levels, 0.05 picks index 59 and 0.9 picks index 1079.
double quantile(std::vector<double> values, double q) {
  auto nth = values.begin() +
             static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

std::vector<double> frameLevels(const std::int16_t* pcm,
                                std::size_t frameSamples,
                                std::size_t frames) {
  std::vector<double> levels(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t* p = pcm + f * frameSamples;
    double energy = 0;
    for (std::size_t i = 0; i < frameSamples; ++i) {
      energy += static_cast<double>(p[i]) * p[i];
    }
    // Mean power in decibels relative to one sample step. The 1 added keeps digital silence at 0
    // dB, where log10(0) would give minus infinity; full scale is about 90 dB.
    levels[f] = 10 * std::log10(energy / static_cast<double>(frameSamples) + 1);
  }
  return levels;
}

struct Pause {
  std::size_t first;  // first quiet frame
  std::size_t length;  // in frames
  std::size_t middle() const { return first + length / 2; }
};

std::vector<Pause> findPauses(const std::vector<double>& levels,
                              std::size_t minPauseFrames) {
  std::vector<Pause> pauses;
  if (levels.empty()) return pauses;
  // The lower of two thresholds applies. With a floor of 20 dB and loud frames at 60 dB it is
  // min(32, 50) = 32; with 50 and 55 it is min(62, 45) = 45, below the floor, so steady sound
  // yields no pause.
  const double quiet = std::min(quantile(levels, kFloorQuantile) + kQuietMarginDb,
                                quantile(levels, kLoudQuantile) - kBelowLoudDb);
  std::size_t runStart = 0;
  // Runs one step past the end so that a pause reaching the last frame is closed too.
  for (std::size_t f = 0; f <= levels.size(); ++f) {
    if (f < levels.size() && levels[f] <= quiet) continue;
    // After a loud frame runStart is the next index, so two loud frames in a row give length 0.
    // The minimum of at least 1 keeps such empty runs out.
    if (f - runStart >= minPauseFrames) {
      pauses.push_back({runStart, f - runStart});
    }
    runStart = f + 1;
  }
  return pauses;
}

// The middle of the quietest run of kQuietWindowFrames frames (by mean
// level) whose middle lies in [from, to).
std::size_t quietestPoint(const std::vector<double>& levels, std::size_t from,
                          std::size_t to) {
  const std::size_t half = kQuietWindowFrames / 2;
  std::size_t best = from;
  double bestMean = INFINITY;
  for (std::size_t c = from; c < to; ++c) {
    // The window is shifted, not shortened, at the start of the audio; at the end it is shortened,
    // and the mean divides by the actual length.
    const std::size_t lo = c >= half ? c - half : 0;
    const std::size_t hi = std::min(levels.size(), lo + kQuietWindowFrames);
    double sum = 0;
    for (std::size_t f = lo; f < hi; ++f) sum += levels[f];
    const double mean = sum / static_cast<double>(hi - lo);
    // The strict comparison keeps the earliest of equally quiet points.
    if (mean < bestMean) {
      bestMean = mean;
      best = c;
    }
  }
  return best;
}

}  // namespace

std::size_t quietestSample(const std::vector<std::int16_t>& samples,
                           std::size_t from, std::size_t to, int sampleRate) {
  const auto frameSamples = static_cast<std::size_t>(sampleRate / 100);
  to = std::min(to, samples.size());
  if (from >= to || frameSamples == 0) return from;
  const std::size_t frames = (to - from) / frameSamples;
  if (frames == 0) return from;
  std::vector<double> levels =
      frameLevels(samples.data() + from, frameSamples, frames);
  // Converts the frame back to a sample offset, half a frame in: at 16000 Hz with `from` 0, frame
  // 30 gives 30 * 160 + 80 = 4880.
  return from + quietestPoint(levels, 0, frames) * frameSamples +
         frameSamples / 2;
}

// Converts seconds to 10 ms frames, rounding down. The defaults at 16000 Hz give 160 samples per
// frame, cuts between frames 600 and 1200, and pauses of 25 frames to cut at or 15 to mark. Both
// pause lengths are at least 1, as findPauses() needs.
AudioChunker::AudioChunker(int sampleRate, ChunkingOptions options)
    : frameSamples_(static_cast<std::size_t>(sampleRate / 100)),
      minFrames_(static_cast<std::size_t>(options.minChunkSeconds * 100)),
      maxFrames_(static_cast<std::size_t>(options.maxChunkSeconds * 100)),
      minPauseFrames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(options.minPauseSeconds * 100))),
      minMarkedPauseFrames_(std::max<std::size_t>(
          1, static_cast<std::size_t>(options.minMarkedPauseSeconds * 100))) {
  assert(sampleRate >= 100);
  assert(minFrames_ > 0 && minFrames_ <= maxFrames_);
  buffer_.reserve(maxFrames_ * frameSamples_);
}

void AudioChunker::append(const std::int16_t* samples, std::size_t count) {
  buffer_.insert(buffer_.end(), samples, samples + count);
}

std::optional<AudioChunk> AudioChunker::next() {
  if (buffer_.size() < maxFrames_ * frameSamples_) return std::nullopt;
  // Measures only the first maxFrames_ frames even when more are buffered, which keeps the cuts
  // independent of the append sizes.
  std::vector<double> levels =
      frameLevels(buffer_.data(), frameSamples_, maxFrames_);
  std::size_t cutFrame = 0;
  std::size_t longest = 0;
  for (const Pause& p : findPauses(levels, minPauseFrames_)) {
    // Only the middle has to lie in the range: a pause from frame 580 of length 40 qualifies with
    // 600. Equal lengths keep the earlier pause.
    if (p.middle() >= minFrames_ && p.middle() < maxFrames_ &&
        p.length > longest) {
      longest = p.length;
      cutFrame = p.middle();
    }
  }
  if (longest == 0) cutFrame = quietestPoint(levels, minFrames_, maxFrames_);
  return cut(cutFrame);
}

std::optional<AudioChunk> AudioChunker::finish() {
  if (buffer_.empty()) return std::nullopt;
  // The extra frame covers a partial one at the end, and cut() clips to the buffer: 1000 samples
  // at 160 per frame ask for 7 frames, or 1120 samples, and yield 1000.
  return cut(buffer_.size() / frameSamples_ + 1);
}

AudioChunk AudioChunker::cut(std::size_t frames) {
  const std::size_t end = std::min(buffer_.size(), frames * frameSamples_);
  AudioChunk chunk;
  chunk.startSample = bufferStart_;
  chunk.samples.assign(buffer_.begin(),
                       buffer_.begin() + static_cast<std::ptrdiff_t>(end));
  // The levels are measured again over this chunk alone, so the quiet threshold here can differ
  // from the one that chose the cut.
  std::vector<double> levels =
      frameLevels(chunk.samples.data(), frameSamples_, end / frameSamples_);
  for (const Pause& p : findPauses(levels, minMarkedPauseFrames_)) {
    chunk.pauses.push_back(p.middle() * frameSamples_);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
  // Advances by exactly what was erased, so samplesSeen() is unchanged by a cut.
  bufferStart_ += static_cast<std::int64_t>(end);
  return chunk;
}

}  // namespace orvo::sphinx
