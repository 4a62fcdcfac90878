/*
 * Feeds synthetic noise through AudioChunker and checks where its cuts and pause marks fall.
 * speechWithPauses alternates loud and faint noise from a fixed seed and records the faint spans,
 * so that insideSome can tell whether a sample lies in a pause. chunkAll plays the reader: it
 * appends a block, drains next until it is empty, and calls finish once at the end for the
 * remainder. Chunk starts and recorded spans count samples from the start of the input, while
 * pause marks count from the start of their chunk.
 */
#include "platform/linux/sphinx/audio_chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace orvo::sphinx {
namespace {

constexpr int kRate = 16000;

struct Span {
  std::int64_t begin;
  std::int64_t end;
  // Half-open, so a pause's end, which is the first sample of the next burst, already counts as
  // speech.
  bool contains(std::int64_t s) const { return s >= begin && s < end; }
};

// Noise "speech" bursts of 0.8 to 4 s between faint pauses of 0.35 to 1 s,
// from a fixed seed; the pauses are recorded.
struct Synthetic {
  std::vector<std::int16_t> samples;
  std::vector<Span> pauses;
};

void appendNoise(std::vector<std::int16_t>& out, std::mt19937& rng,
                 std::int64_t count, int amplitude) {
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  for (std::int64_t i = 0; i < count; ++i) {
    out.push_back(static_cast<std::int16_t>(d(rng)));
  }
}

Synthetic speechWithPauses(double seconds) {
  Synthetic s;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> burst(0.8, 4.0);
  std::uniform_real_distribution<double> pause(0.35, 1.0);
  // The length is checked before a burst and its pause are added, so the result always ends with a
  // pause and can run up to 5 s past the length asked for. Tests therefore compare with
  // samples.size(), not with seconds.
  while (s.samples.size() < seconds * kRate) {
    appendNoise(s.samples, rng, static_cast<std::int64_t>(burst(rng) * kRate), 8000);
    const auto begin = static_cast<std::int64_t>(s.samples.size());
    appendNoise(s.samples, rng, static_cast<std::int64_t>(pause(rng) * kRate), 40);
    s.pauses.push_back({begin, static_cast<std::int64_t>(s.samples.size())});
  }
  return s;
}

std::vector<AudioChunk> chunkAll(const std::vector<std::int16_t>& pcm,
                                 ChunkingOptions options, std::size_t block) {
  AudioChunker chunker(kRate, options);
  std::vector<AudioChunk> chunks;
  for (std::size_t at = 0; at < pcm.size(); at += block) {
    // One block can complete more than one chunk, hence the loop on next; the minimum keeps the
    // last, partial block inside the input.
    chunker.append(pcm.data() + at, std::min(block, pcm.size() - at));
    while (std::optional<AudioChunk> c = chunker.next()) chunks.push_back(std::move(*c));
  }
  if (std::optional<AudioChunk> c = chunker.finish()) chunks.push_back(std::move(*c));
  return chunks;
}

bool insideSome(const std::vector<Span>& spans, std::int64_t sample) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return s.contains(sample); });
}

// The first two values are the shortest and longest chunk in seconds, 80000 and 160000 samples at
// kRate.
const ChunkingOptions kOptions{5, 10, 0.25, 0.15};

TEST(AudioChunkerTest, CutsOnlyInsidePausesWithinTheLengthWindow) {
  const Synthetic audio = speechWithPauses(120);
  const std::vector<AudioChunk> chunks = chunkAll(audio.samples, kOptions, 4096);
  // At least 120 s of audio in chunks of at most 10 s makes 12 or more.
  ASSERT_GE(chunks.size(), 12u);

  std::int64_t next = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const AudioChunk& c = chunks[i];
    const auto length = static_cast<std::int64_t>(c.samples.size());
    EXPECT_EQ(c.startSample, next) << "chunk " << i << " is not contiguous";
    // The samples are the input's, in place.
    EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(),
                           audio.samples.begin() + c.startSample))
        << "chunk " << i;
    next += length;
    // The last chunk ends where the input ends, so neither the length window nor the cut inside a
    // pause applies to it.
    if (i + 1 == chunks.size()) break;
    EXPECT_GE(length, 5 * kRate) << "chunk " << i;
    EXPECT_LE(length, 10 * kRate) << "chunk " << i;
    EXPECT_TRUE(insideSome(audio.pauses, next))
        << "chunk " << i << " ends at sample " << next << ", inside speech";
  }
  EXPECT_EQ(next, static_cast<std::int64_t>(audio.samples.size()));
}

TEST(AudioChunkerTest, MarksThePausesInsideEachChunk) {
  const Synthetic audio = speechWithPauses(60);
  std::size_t marks = 0;
  for (const AudioChunk& c : chunkAll(audio.samples, kOptions, 4096)) {
    EXPECT_TRUE(std::is_sorted(c.pauses.begin(), c.pauses.end()));
    for (std::size_t p : c.pauses) {
      ++marks;
      EXPECT_LT(p, c.samples.size());
      EXPECT_TRUE(insideSome(audio.pauses, c.startSample + static_cast<std::int64_t>(p)))
          << "pause mark at " << c.startSample + static_cast<std::int64_t>(p);
    }
  }
  // Most pauses lie inside a chunk rather than at a cut.
  EXPECT_GE(marks, audio.pauses.size() / 2);
}

TEST(AudioChunkerTest, CutsTheSameWhateverTheReadSizes) {
  const Synthetic audio = speechWithPauses(45);
  auto starts = [&](std::size_t block) {
    std::vector<std::int64_t> s;
    for (const AudioChunk& c : chunkAll(audio.samples, kOptions, block)) {
      s.push_back(c.startSample);
    }
    return s;
  };
  // The reference hands over the whole input in a single append; the block sizes below run from
  // one sample at a time to 10 s at once.
  const std::vector<std::int64_t> reference = starts(audio.samples.size());
  for (std::size_t block : {1u, 777u, 8192u, 160000u}) {
    EXPECT_EQ(starts(block), reference) << "block " << block;
  }
}

TEST(AudioChunkerTest, WithoutPausesCutsAtTheQuietestPoint) {
  // Loud noise throughout, except one dip too short to be a pause.
  std::vector<std::int16_t> pcm;
  std::mt19937 rng(3);
  appendNoise(pcm, rng, 7 * kRate, 8000);
  // The dip is 2000 samples, 0.125 s, and starts at 7 s, inside the window of 5 to 10 s. The first
  // cut must therefore fall between samples 112000 and 114000.
  appendNoise(pcm, rng, kRate / 8, 300);
  appendNoise(pcm, rng, 15 * kRate, 8000);
  const std::vector<AudioChunk> chunks = chunkAll(pcm, kOptions, 4096);
  ASSERT_GE(chunks.size(), 2u);
  const auto cut = static_cast<std::int64_t>(chunks[0].samples.size());
  EXPECT_GE(cut, 7 * kRate);
  EXPECT_LE(cut, 7 * kRate + kRate / 8);
  EXPECT_TRUE(chunks[0].pauses.empty());
}

TEST(AudioChunkerTest, QuietestSampleFindsTheDip) {
  std::vector<std::int16_t> pcm;
  std::mt19937 rng(5);
  appendNoise(pcm, rng, kRate, 8000);
  appendNoise(pcm, rng, kRate / 10, 200);  // 1.0 s to 1.1 s
  appendNoise(pcm, rng, kRate, 8000);
  // The search covers 0.5 s to 2 s, samples 8000 to 32000, with the dip at 16000 to 17600 well
  // inside it.
  const std::size_t at = quietestSample(pcm, kRate / 2, 2 * kRate, kRate);
  EXPECT_GE(at, static_cast<std::size_t>(kRate));
  EXPECT_LE(at, static_cast<std::size_t>(kRate + kRate / 10));
  // A range too short to judge.
  EXPECT_EQ(quietestSample(pcm, 100, 110, kRate), 100u);
}

TEST(AudioChunkerTest, ShortAndEmptyInput) {
  AudioChunker empty(kRate, kOptions);
  EXPECT_FALSE(empty.next().has_value());
  // With nothing appended, finish gives no chunk rather than an empty one.
  EXPECT_FALSE(empty.finish().has_value());

  const Synthetic audio = speechWithPauses(3);
  const std::vector<AudioChunk> chunks = chunkAll(audio.samples, kOptions, 4096);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].startSample, 0);
  EXPECT_EQ(chunks[0].samples.size(), audio.samples.size());
}

}  // namespace
}  // namespace orvo::sphinx
