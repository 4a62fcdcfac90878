// What the recognisers' in-process tests share: the LibriVox samples as
// PCM with their reference words, one analysis run the way the transcribe
// command runs it, and what every stream of results must hold.
#ifndef ORVO_TESTS_PLATFORM_LINUX_RECOGNITION_CHECKS_H_
#define ORVO_TESTS_PLATFORM_LINUX_RECOGNITION_CHECKS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/result_channel.h"
#include "engine/speech_engine.h"
#include "platform/linux/sphinx/wav_audio_file.h"
#include "support/speech_references.h"

namespace orvo::testing {

struct PcmSample {
  std::string id;
  std::vector<std::string> reference;  // normalised words
  std::vector<std::int16_t> pcm;
};

// The LibriVox samples recorded at `rate`, in file-name order.
inline const std::vector<PcmSample>& libriVoxPcm(int rate = 16000) {
  static const std::vector<PcmSample> samples = [rate] {
    std::vector<PcmSample> out;
    for (const LibrivoxSample& s : librivoxSamples()) {
      int sampleRate = 0;
      auto pcm = sphinx::testing::readWavSamples(s.wavPath, &sampleRate);
      if (!pcm || sampleRate != rate) continue;
      out.push_back({s.fileId, normalizedWords(s.reference), std::move(*pcm)});
    }
    std::sort(out.begin(), out.end(),
              [](const PcmSample& a, const PcmSample& b) { return a.id < b.id; });
    return out;
  }();
  return samples;
}

// The LibriVox samples, each after a second of faint noise, `rounds` times
// over, as one input; with the span of each recording in it and the
// reference words of the whole.
struct JoinedInput {
  std::vector<std::int16_t> pcm;
  std::vector<std::pair<double, double>> spans;
  std::vector<std::string> reference;
};

inline JoinedInput joinWithGaps(int rounds = 1, int rate = 16000) {
  JoinedInput j;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> faint(-30, 30);
  for (int round = 0; round < rounds; ++round) {
    for (const PcmSample& s : libriVoxPcm(rate)) {
      for (int i = 0; i < rate; ++i) j.pcm.push_back(static_cast<std::int16_t>(faint(rng)));
      const double begin = static_cast<double>(j.pcm.size()) / rate;
      j.pcm.insert(j.pcm.end(), s.pcm.begin(), s.pcm.end());
      j.spans.push_back({begin, static_cast<double>(j.pcm.size()) / rate});
      j.reference.insert(j.reference.end(), s.reference.begin(), s.reference.end());
    }
  }
  return j;
}

// What one analysis produced, seen from the result stream's reader.
struct Analysis {
  Status status;  // of analyzeSequence()
  std::optional<double> lastSample;
  std::vector<SpeechResult> results;
  Status streamEnd;  // the error the stream ended with, if any
};

using AnalyzerFactory =
    std::function<std::unique_ptr<SpeechAnalyzer>(const ModuleList& modules)>;

// Runs one analysis the way the transcribe command does: a collector
// thread reads the channel while analyzeSequence() runs, then the analyzer
// is finalised (or, with `finalize` false, destroyed without it).
inline Analysis analyzeWith(AudioFile& audio, const AnalyzerFactory& makeAnalyzer,
                            const std::function<void(const SpeechResult&)>& onResult = {},
                            bool finalize = true) {
  auto transcriber =
      std::make_shared<ChannelTranscriber>(Locale{"en-US"}, TranscriberOptions{true});
  Analysis out;
  std::thread collector([&] {
    while (true) {
      StatusOr<std::optional<SpeechResult>> r = transcriber->results().next();
      if (!r.ok()) {
        out.streamEnd = r.status();
        return;
      }
      if (!r.value()) return;
      if (onResult) onResult(*r.value());
      out.results.push_back(*r.value());
    }
  });
  {
    std::unique_ptr<SpeechAnalyzer> analyzer = makeAnalyzer({transcriber});
    StatusOr<std::optional<double>> last = analyzer->analyzeSequence(audio);
    out.status = last.status();
    if (last.ok()) {
      out.lastSample = last.value();
      if (finalize) {
        Status f = last.value() ? analyzer->finalizeAndFinish(*last.value())
                                : analyzer->finalizeAndFinishThroughEndOfInput();
        EXPECT_TRUE(f.ok()) << f.description();
      }
    }
  }
  collector.join();
  return out;
}

inline std::string joinedText(const std::vector<SpeechResult>& results) {
  std::string text;
  for (const SpeechResult& r : results) text += r.text + " ";
  return text;
}

// Results are final, lie inside [0, duration] and follow each other
// without overlap.
inline void expectOrderedInside(const std::vector<SpeechResult>& results, double duration,
                                const std::string& what) {
  double previousEnd = 0;
  for (const SpeechResult& r : results) {
    EXPECT_TRUE(r.isFinal) << what;
    EXPECT_FALSE(r.text.empty()) << what;
    EXPECT_GE(r.startSeconds, previousEnd) << what << ": " << r.text;
    EXPECT_GT(r.durationSeconds, 0) << what << ": " << r.text;
    previousEnd = r.startSeconds + r.durationSeconds;
    EXPECT_LE(previousEnd, duration + 0.01) << what << ": " << r.text;
  }
}

}  // namespace orvo::testing

#endif  // ORVO_TESTS_PLATFORM_LINUX_RECOGNITION_CHECKS_H_
