// The product binary on real recordings: the LibriVox samples of Debian's
// pocketsphinx-testdata, as they are and converted to other formats, with
// the system en-US model (the Vosk one when installed).
#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"

namespace orvo::testing {
namespace {

using nlohmann::json;

// en-US is served by the Vosk model (PocketSphinx has its own tests and
// serves the other locales). Word error rates measured on the five
// samples: 0 to 0.25 per sample, 0.06 over all 71 words (PocketSphinx:
// 0.21 to 0.75, 0.34). The bounds leave room for small changes of the
// decoder's tuning, not for a wrong model or lost words.
constexpr double kMaxSampleWordErrorRate = 0.40;
constexpr double kMaxOverallWordErrorRate = 0.12;

// The runs of one transcription, checked record by record; the done
// record, or null.
json checkedTranscription(const ChildRun& run, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  const std::string kinds = kindSequence(records);
  EXPECT_TRUE(std::regex_match(kinds, std::regex("preparing transcribing( segment)+ done")))
      << kinds << "\n" << run;
  return checkTranscribeRecords(records, "en-US");
}

double transcribingDuration(const ChildRun& run) {
  for (const json& r : jsonObjectLines(run.stdoutText)) {
    if (recordKind(r) == "transcribing") return r.value("duration", -1.0);
  }
  return -1;
}

// Every run at once: each is a process of its own.
std::vector<ChildRun> transcribeAll(const TranscriberHome& home,
                                    const std::vector<std::string>& inputs) {
  std::vector<ChildRun> runs(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    threads.emplace_back([&, i] {
      runs[i] = home.run({"transcribe", "--locale", "en-US", "--input", inputs[i]});
    });
  }
  for (std::thread& t : threads) t.join();
  return runs;
}

TEST(LibrivoxTranscriptionTest, EachSampleIsCloseToItsReference) {
  const std::vector<LibrivoxSample> samples = librivoxSamples();
  if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  TranscriberHome home;
  std::vector<std::string> inputs;
  for (const LibrivoxSample& s : samples) inputs.push_back(s.wavPath);
  const std::vector<ChildRun> runs = transcribeAll(home, inputs);

  std::size_t errors = 0, words = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const LibrivoxSample& sample = samples[i];
    SCOPED_TRACE(sample.fileId);
    const json done = checkedTranscription(runs[i], sample.fileId);
    ASSERT_TRUE(done.is_object()) << runs[i];
    EXPECT_NEAR(transcribingDuration(runs[i]), probeDurationSeconds(sample.wavPath), 0.05);

    const std::string text = done.value("text", "");
    const double rate = wordErrorRate(sample.reference, text);
    EXPECT_LE(rate, kMaxSampleWordErrorRate)
        << "reference:  " << sample.reference << "\nrecognised: " << text;
    errors += wordErrors(sample.reference, text);
    words += normalizedWords(sample.reference).size();
    ::testing::Test::RecordProperty("wer_" + sample.fileId.substr(sample.fileId.size() - 4),
                                    std::to_string(rate));
  }
  const double overall = static_cast<double>(errors) / static_cast<double>(words);
  EXPECT_LE(overall, kMaxOverallWordErrorRate) << errors << " errors in " << words << " words";
}

// Compressed formats decode to nearly the same samples; a lossless one at
// the same rate to exactly the same.
struct Conversion {
  const char* name;
  const char* extension;
  std::vector<std::string> ffmpegArgs;
  double maxWordErrorRateAgainstWav;  // measured: 0.09 (MP3), 0 (Vorbis)
  bool sameSegments;
};

const Conversion kConversions[] = {
    {"MP3, 44.1 kHz stereo", "mp3", {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}, 0.2, false},
    {"FLAC, as recorded", "flac", {"-c:a", "flac"}, 0.0, true},
    {"Ogg Vorbis, 48 kHz", "ogg", {"-ar", "48000", "-c:a", "libvorbis", "-q:a", "5"}, 0.2, false},
};

TEST(LibrivoxTranscriptionTest, OtherFormatsGiveNearlyTheSameText) {
  const std::vector<LibrivoxSample> samples = librivoxSamples();
  if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  const LibrivoxSample& sample = samples.front();
  TranscriberHome home;
  std::vector<std::string> inputs = {sample.wavPath};
  for (const Conversion& c : kConversions) {
    inputs.push_back(home.root() + "/sample." + c.extension);
    ASSERT_EQ(runFfmpeg(sample.wavPath, c.ffmpegArgs, inputs.back()), "") << c.name;
  }
  const std::vector<ChildRun> runs = transcribeAll(home, inputs);
  const json wav = checkedTranscription(runs[0], "WAV");
  ASSERT_TRUE(wav.is_object()) << runs[0];
  const std::string wavText = wav.value("text", "");

  for (std::size_t i = 0; i < std::size(kConversions); ++i) {
    const Conversion& c = kConversions[i];
    const ChildRun& run = runs[i + 1];
    SCOPED_TRACE(c.name);
    const json done = checkedTranscription(run, c.name);
    ASSERT_TRUE(done.is_object()) << run;
    EXPECT_NEAR(transcribingDuration(run), probeDurationSeconds(inputs[i + 1]), 0.05);
    const std::string text = done.value("text", "");
    EXPECT_LE(wordErrorRate(wavText, text), c.maxWordErrorRateAgainstWav)
        << "from WAV: " << wavText << "\nconverted: " << text;
    if (c.sameSegments) {
      EXPECT_EQ(done["segments"], wav["segments"]);
    }
  }
}

}  // namespace
}  // namespace orvo::testing
