// Recognition with the Debian en-US model on the LibriVox test recordings
// of pocketsphinx-testdata.
#include "platform/linux/sphinx/sphinx_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/result_channel.h"
#include "platform/linux/sphinx/sphinx_model_check.h"
#include "platform/linux/recognition_checks.h"
#include "platform/linux/sphinx/wav_audio_file.h"
#include "support/scoped_temp_dir.h"

namespace orvo::sphinx {
namespace {

namespace fs = std::filesystem;
using ::orvo::sphinx::testing::MemoryAudioFile;
using ::orvo::testing::ScopedTempDir;

const std::string kModelDir = "/usr/share/pocketsphinx/model/en-us";
constexpr int kRate = 16000;

// The last value is the model's sample rate, at which the analyzer opens the audio.
SphinxModel debianModel() {
  return {kModelDir + "/en-us", kModelDir + "/cmudict-en-us.dict",
          kModelDir + "/en-us.lm.bin", 16000};
}

// The model is captured by value, so the resolver stays usable after the argument is gone; the
// locale is ignored.
ModelResolver resolverOf(SphinxModel model) {
  return [model](const Locale&) -> StatusOr<SphinxModel> { return model; };
}

using Sample = ::orvo::testing::PcmSample;
using ::orvo::testing::Analysis;
using ::orvo::testing::expectOrderedInside;
using ::orvo::testing::joinedText;
using ::orvo::testing::joinWithGaps;
using Joined = ::orvo::testing::JoinedInput;
using ::orvo::testing::normalizedWords;
using ::orvo::testing::wordErrorRate;

// The five recordings with their reference words, in file-name order.
const std::vector<Sample>& libriVox() { return ::orvo::testing::libriVoxPcm(kRate); }

// With `finalize` false the analyzer is destroyed without being finalised.
Analysis analyze(AudioFile& audio, SphinxAnalyzerOptions options,
                 ModelResolver resolver = resolverOf(debianModel()),
                 const std::function<void(const SpeechResult&)>& onResult = {},
                 bool finalize = true) {
  return ::orvo::testing::analyzeWith(
      audio,
      [&](const ModuleList& modules) {
        // The resolver and the options are moved out of analyze's own parameters, so this factory
        // is good for a single call.
        return makeSphinxAnalyzer(modules, std::move(resolver), std::move(options));
      },
      onResult, finalize);
}

SphinxAnalyzerOptions withWorkers(int workers) {
  SphinxAnalyzerOptions o;
  o.workers = workers;
  return o;
}

TEST(SphinxRecognitionTest, EachLibriVoxSampleIsCloseToItsReference) {
  const std::vector<Sample>& samples = libriVox();
  ASSERT_EQ(samples.size(), 5u) << "pocketsphinx-testdata is not installed";

  ::testing::internal::CaptureStderr();
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // nothing is reallocated under them.
  std::vector<Analysis> analyses(samples.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // everything else is shared by reference and outlives the join below.
    threads.emplace_back([&, i] {
      MemoryAudioFile audio(samples[i].pcm, kRate);
      analyses[i] = analyze(audio, withWorkers(1));
    });
  }
  for (std::thread& t : threads) t.join();
  // Standard error belongs to the whole process, so one capture spans all the threads and is read
  // after they have joined. Decoding must leave it empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::size_t errors = 0;
  std::size_t referenceWords = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const Analysis& a = analyses[i];
    ASSERT_TRUE(a.status.ok()) << s.id << ": " << a.status.description();
    ASSERT_TRUE(a.streamEnd.ok()) << s.id;
    const double duration = static_cast<double>(s.pcm.size()) / kRate;
    ASSERT_TRUE(a.lastSample.has_value()) << s.id;
    EXPECT_DOUBLE_EQ(*a.lastSample, duration) << s.id;
    ASSERT_FALSE(a.results.empty()) << s.id;
    expectOrderedInside(a.results, duration, s.id);

    const std::vector<std::string> hypothesis = normalizedWords(joinedText(a.results));
    const double wer = wordErrorRate(s.reference, hypothesis);
    // The hardest sample measures 0.75 (6 of 8 words).
    EXPECT_LE(wer, 0.8) << s.id << ": " << joinedText(a.results);
    // Turns the rate back into a whole number of errors, so that the overall figure weighs each
    // sample by its length. Adding 0.5 rounds to nearest, so a product just under a whole number
    // is not cut down: 0.75 of 8 words gives 6.5, stored as 6.
    errors += static_cast<std::size_t>(wer * static_cast<double>(s.reference.size()) + 0.5);
    referenceWords += s.reference.size();
  }
  // Measured: 24 errors in 71 words (0.34).
  const double overall = static_cast<double>(errors) / static_cast<double>(referenceWords);
  // With 71 reference words the limit lets through 28 errors (0.394) but not 29 (0.408).
  EXPECT_LE(overall, 0.40) << errors << " errors in " << referenceWords << " words";
}

TEST(SphinxRecognitionTest, ChunkedDecodingKeepsTimesAndWordsWhateverTheWorkers) {
  ASSERT_EQ(libriVox().size(), 5u);
  const Joined input = joinWithGaps();
  const double duration = static_cast<double>(input.pcm.size()) / kRate;
  // Chunks of 6 to 12 s: four or five of them, cut in the gaps.
  SphinxAnalyzerOptions options;
  options.chunking = {6, 12, 0.25, 0.15};

  // The run with one worker is the reference that the run with four is compared with, on the same
  // input and chunking.
  options.workers = 1;
  MemoryAudioFile serial(input.pcm, kRate);
  const Analysis one = analyze(serial, options);
  ASSERT_TRUE(one.status.ok()) << one.status.description();

  // With four workers, the reader is held back three quarters of the way
  // through until a result has arrived: results flow while reading goes on.
  options.workers = 4;
  MemoryAudioFile parallel(input.pcm, kRate);
  std::mutex mu;
  std::condition_variable arrived;
  bool anyResult = false;
  bool resultBeforeEnd = false;
  // The gate is a sample count worked out once, when the hook is set. Reads below it pass straight
  // through, and so do reads after a result has been seen.
  parallel.beforeRead = [&, gate = input.pcm.size() * 3 / 4](std::size_t served) {
    if (served < gate || resultBeforeEnd) return;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before waiting, so a result that came before the gate was reached
    // is not missed. The time limit turns results that never come early into a failed expectation
    // instead of an endless wait.
    resultBeforeEnd = arrived.wait_for(lock, std::chrono::seconds(120),
                                       [&] { return anyResult; });
  };
  const Analysis many = analyze(parallel, options, resolverOf(debianModel()),
                                [&](const SpeechResult&) {
                                  // The flag is set under the same mutex that the reader waits
                                  // with, so the notification cannot slip in between its check and
                                  // its sleep.
                                  std::lock_guard<std::mutex> lock(mu);
                                  anyResult = true;
                                  arrived.notify_all();
                                });
  ASSERT_TRUE(many.status.ok()) << many.status.description();
  EXPECT_TRUE(resultBeforeEnd);

  for (const Analysis* a : {&one, &many}) {
    expectOrderedInside(a->results, duration, "joined");
    // Every result lies within one recording: the chunk offsets are added
    // back and no utterance runs across a gap.
    for (const SpeechResult& r : a->results) {
      const double end = r.startSeconds + r.durationSeconds;
      const bool inOne = std::any_of(
          input.spans.begin(), input.spans.end(), [&](const auto& span) {
            // Allows 0.3 s of slack at either end: a recording from 10 s to 14 s accepts results
            // between 9.7 s and 14.3 s. A chunk offset that was not added back would put later
            // results in the wrong recording or in a gap.
            return r.startSeconds >= span.first - 0.3 && end <= span.second + 0.3;
          });
      EXPECT_TRUE(inOne) << r.startSeconds << "+" << r.durationSeconds << " " << r.text;
    }
  }
  const std::vector<std::string> oneWords = normalizedWords(joinedText(one.results));
  const std::vector<std::string> manyWords = normalizedWords(joinedText(many.results));
  // Chunks are cut the same way and decoded from the same state, so the
  // number of workers changes nothing.
  EXPECT_EQ(oneWords, manyWords);
  EXPECT_LE(wordErrorRate(oneWords, manyWords), 0.02);
  // Measured: 0.32.
  EXPECT_LE(wordErrorRate(input.reference, oneWords), 0.40) << joinedText(one.results);
}

TEST(SphinxRecognitionTest, LongSpeechWithoutPausesIsSplitIntoBoundedUtterances) {
  ASSERT_EQ(libriVox().size(), 5u);
  // Back to back, the recordings make one stretch of speech of about 25 s
  // with only short breaths between them.
  std::vector<std::int16_t> pcm;
  std::vector<std::string> reference;
  for (const Sample& s : libriVox()) {
    pcm.insert(pcm.end(), s.pcm.begin(), s.pcm.end());
    reference.insert(reference.end(), s.reference.begin(), s.reference.end());
  }
  SphinxAnalyzerOptions options = withWorkers(1);
  // A chunk length of 60 s is more than the whole input, so the chunker has no need to cut and the
  // splitting checked here comes from the decoder's utterance limits.
  options.chunking = {60, 60, 0.25, 0.15};
  options.decoder.softUtteranceSeconds = 3;
  options.decoder.hardUtteranceSeconds = 5;
  MemoryAudioFile audio(pcm, kRate);
  const Analysis a = analyze(audio, options);
  ASSERT_TRUE(a.status.ok()) << a.status.description();

  // About 25 s of speech in utterances of roughly 5 s at most needs at least five of them.
  EXPECT_GE(a.results.size(), 5u);
  expectOrderedInside(a.results, static_cast<double>(pcm.size()) / kRate, "back to back");
  for (const SpeechResult& r : a.results) {
    // The hard limit, plus the speech the detector keeps from just before
    // an utterance starts.
    EXPECT_LE(r.durationSeconds, 5.3) << r.text;
  }
  // Measured: 0.41 (against 0.34 with the default limits).
  EXPECT_LE(wordErrorRate(reference, normalizedWords(joinedText(a.results))), 0.45)
      << joinedText(a.results);
}

// A copy of the Debian model in a temporary folder: links to its files,
// with one part replaced.
class DamagedModel {
 public:
  // The am folder is a real one filled with links, so a single part of the acoustic model can be
  // damaged while the others still lead to the installed files.
  DamagedModel() {
    fs::create_directories(dir_.path() + "/am");
    for (const auto& entry : fs::directory_iterator(kModelDir + "/en-us")) {
      fs::create_symlink(entry.path(), dir_.path() + "/am/" + entry.path().filename().string());
    }
    fs::create_symlink(kModelDir + "/cmudict-en-us.dict", dir_.path() + "/dict");
    fs::create_symlink(kModelDir + "/en-us.lm.bin", dir_.path() + "/lm.bin");
  }

  // The paths point into dir_, so the returned model is usable only while this object lives. The
  // description travels with it and is expected back in the error message.
  SphinxModel model() const {
    return {dir_.path() + "/am", dir_.path() + "/dict", dir_.path() + "/lm.bin", 16000,
            description()};
  }
  std::string description() const { return "en-GB 的模型 test，模型文件夹：" + dir_.path(); }
  // For a link this removes the link and not the file it points to; for am it removes the
  // temporary folder with the links in it.
  void remove(const std::string& part) { fs::remove_all(dir_.path() + "/" + part); }
  // Replaces `part` with the first `bytes` bytes of the original.
  void truncate(const std::string& part, std::size_t bytes) {
    const std::string path = dir_.path() + "/" + part;
    // The link is followed by hand to read the original, so the part must still be a link:
    // read_symlink throws on a part that was already truncated or replaced.
    std::ifstream in(fs::read_symlink(path), std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    // Keeps just the bytes that were read, so an original shorter than the request is copied whole
    // and not padded with zeros.
    head.resize(static_cast<std::size_t>(in.gcount()));
    // The link has to go before the file is written, since opening it for output would follow it
    // and overwrite the installed model.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << head;
  }
  void replace(const std::string& part, const std::string& content) {
    const std::string path = dir_.path() + "/" + part;
    // As in truncate, removing the link first makes the write create a new file in the temporary
    // folder.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  ScopedTempDir dir_;
};

struct DamageCase {
  const char* what;
  std::function<void(DamagedModel&)> damage;
};

// Each entry damages a fresh DamagedModel, so the cases do not build on one another and their
// order is free.
const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases = {
      {"no acoustic model folder", [](DamagedModel& m) { m.remove("am"); }},
      {"no mdef", [](DamagedModel& m) { m.remove("am/mdef"); }},
      {"no dictionary", [](DamagedModel& m) { m.remove("dict"); }},
      {"no language model", [](DamagedModel& m) { m.remove("lm.bin"); }},
      {"empty mdef", [](DamagedModel& m) { m.replace("am/mdef", ""); }},
      // The library treats these as fatal and would end the process.
      {"mdef of one byte", [](DamagedModel& m) { m.replace("am/mdef", "x"); }},
      {"truncated transition matrices",
       [](DamagedModel& m) { m.truncate("am/transition_matrices", 100); }},
      {"truncated mdef", [](DamagedModel& m) { m.truncate("am/mdef", 1000); }},
      {"truncated means", [](DamagedModel& m) { m.truncate("am/means", 1000); }},
      {"truncated sendump", [](DamagedModel& m) { m.truncate("am/sendump", 1000); }},
      {"language model that is text", [](DamagedModel& m) { m.replace("lm.bin", "garbage\n"); }},
  };
  return cases;
}

constexpr std::string_view kLoadFailed = "无法加载语音识别模型：";

TEST(SphinxRecognitionTest, ADamagedModelFailsTheAnalysisAndItsStream) {
  ASSERT_FALSE(libriVox().empty());
  ::testing::internal::CaptureStderr();
  // The capture spans the whole loop, so a message from a single case is enough to fail the check
  // at the end. Each model lives until its analysis is over, as its folder goes with it.
  for (const DamageCase& c : damageCases()) {
    DamagedModel model;
    c.damage(model);
    MemoryAudioFile audio(libriVox()[1].pcm, kRate);
    const Analysis a = analyze(audio, withWorkers(2), resolverOf(model.model()));
    EXPECT_FALSE(a.status.ok()) << c.what;
    // The prefix, then which model it is.
    EXPECT_EQ(a.status.description().rfind(std::string(kLoadFailed) + model.description() + "：", 0),
              0u)
        << c.what << ": " << a.status.description();
    EXPECT_EQ(a.streamEnd.description(), a.status.description()) << c.what;
    EXPECT_TRUE(a.results.empty()) << c.what;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SphinxRecognitionTest, ValidationCatchesDamageThatWouldCrashTheDecoder) {
  // The intact model has to pass first, otherwise the failures below could come from something
  // other than the damage.
  EXPECT_TRUE(validateSphinxModel(debianModel()).ok());

  struct Case {
    const char* what;
    std::function<void(DamagedModel&)> damage;
  };
  const Case kCases[] = {
      // Can crash the library while it loads, depending on what lies
      // beyond the data read.
      {"truncated language model", [](DamagedModel& m) { m.truncate("lm.bin", 100000); }},
      {"truncated sendump", [](DamagedModel& m) { m.truncate("am/sendump", 1000); }},
      {"empty mdef", [](DamagedModel& m) { m.replace("am/mdef", ""); }},
      {"no dictionary", [](DamagedModel& m) { m.remove("dict"); }},
      {"language model that is text", [](DamagedModel& m) { m.replace("lm.bin", "garbage\n"); }},
  };
  for (const Case& c : kCases) {
    DamagedModel model;
    c.damage(model);
    // Validation is called directly, without an analyzer, so what it reports does not depend on
    // the decoder's own loading.
    Status s = validateSphinxModel(model.model());
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.description().rfind(kLoadFailed, 0), 0u) << c.what << ": " << s.description();
  }
}

class SphinxAnalyzerLifecycleTest : public ::testing::Test {
 protected:
  // Counts the resolver's calls.
  ModelResolver countingResolver(StatusOr<SphinxModel> answer) {
    // The lambda writes to the fixture through this, so the resolver must not outlive the test.
    // The answer is copied in, so repeated calls give the same model or the same error.
    return [this, answer](const Locale& locale) {
      ++resolved_;
      locale_ = locale.identifier;
      return answer;
    };
  }

  int resolved_ = 0;
  std::string locale_;
};

TEST_F(SphinxAnalyzerLifecycleTest, ModelIsResolvedOnlyWhenTheAnalysisStarts) {
  auto transcriber = std::make_shared<ChannelTranscriber>(Locale{"en-US"},
                                                          TranscriberOptions{true});
  std::unique_ptr<SpeechAnalyzer> analyzer =
      makeSphinxAnalyzer({transcriber}, countingResolver(debianModel()));
  // Building the analyzer must not touch the resolver; the count goes to one with analyzeSequence,
  // even for audio without samples.
  EXPECT_EQ(resolved_, 0);
  MemoryAudioFile audio({}, kRate);
  StatusOr<std::optional<double>> last = analyzer->analyzeSequence(audio);
  ASSERT_TRUE(last.ok()) << last.status().description();
  EXPECT_EQ(resolved_, 1);
  EXPECT_EQ(locale_, "en-US");
  EXPECT_EQ(audio.openedAtRate, 16000);
  // No audio: no time and no result; finishing ends the stream.
  EXPECT_FALSE(last.value().has_value());
  EXPECT_TRUE(analyzer->finalizeAndFinishThroughEndOfInput().ok());
  StatusOr<std::optional<SpeechResult>> end = transcriber->results().next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

TEST_F(SphinxAnalyzerLifecycleTest, EveryFailureFailsTheStreamWithTheSameStatus) {
  // at throws when the recordings are not installed, where an index would read past the end. The
  // lambdas below refer to this pcm, which outlives them.
  const std::vector<std::int16_t>& pcm = libriVox().at(0).pcm;
  struct Case {
    const char* what;
    std::function<Analysis()> run;
    std::string expected;
  };
  const Case kCases[] = {
      {"no model",
       [&] {
         MemoryAudioFile audio(pcm, kRate);
         return analyze(audio, withWorkers(1),
                        countingResolver(Status::Error("没有该语言的模型")));
       },
       "没有该语言的模型"},
      {"audio cannot be opened at the model's rate",
       [&] {
         // The audio is at 8000 Hz while the model asks for 16000, so opening it fails before any
         // sample is read.
         MemoryAudioFile audio(pcm, 8000);
         return analyze(audio, withWorkers(1));
       },
       "test audio is at another rate"},
      {"audio read fails half way",
       [&] {
         MemoryAudioFile audio(pcm, kRate);
         // Half of the audio is served before the error, so some results may already be out; for
         // that reason the loop below compares the two statuses and not the results.
         audio.failAfter = pcm.size() / 2;
         return analyze(audio, withWorkers(1));
       },
       "读取音频失败：测试"},
  };
  for (const Case& c : kCases) {
    const Analysis a = c.run();
    EXPECT_FALSE(a.status.ok()) << c.what;
    EXPECT_EQ(a.status.description(), c.expected) << c.what;
    EXPECT_EQ(a.streamEnd.description(), c.expected) << c.what;
  }
}

TEST_F(SphinxAnalyzerLifecycleTest, AnAnalyzerDroppedUnfinishedEndsItsStream) {
  MemoryAudioFile audio(libriVox().at(1).pcm, kRate);
  const Analysis a = analyze(audio, withWorkers(1), resolverOf(debianModel()), {},
                             /*finalize=*/false);
  // The analysis itself succeeds and delivers results, so the error at the end of the stream comes
  // from leaving out the finalising step alone.
  ASSERT_TRUE(a.status.ok());
  EXPECT_FALSE(a.results.empty());
  EXPECT_FALSE(a.streamEnd.ok());
}

TEST_F(SphinxAnalyzerLifecycleTest, ModulesMustBeChannelTranscribers) {
  // It implements the transcriber interface and even holds a ResultChannel, but it is not a
  // ChannelTranscriber, and that type is what the analyzer insists on.
  class OtherTranscriber final : public SpeechTranscriber {
   public:
    const Locale& locale() const override { return locale_; }
    const TranscriberOptions& options() const override { return options_; }
    ResultStream& results() override { return channel_; }

   private:
    Locale locale_{"en-US"};
    TranscriberOptions options_;
    ResultChannel channel_;
  };
  std::unique_ptr<SpeechAnalyzer> analyzer = makeSphinxAnalyzer(
      {std::make_shared<OtherTranscriber>()}, countingResolver(debianModel()));
  MemoryAudioFile audio({}, kRate);
  EXPECT_FALSE(analyzer->analyzeSequence(audio).ok());
  // The modules are checked before the model is looked up, so a wrong module costs no call to the
  // resolver.
  EXPECT_EQ(resolved_, 0);
}

}  // namespace
}  // namespace orvo::sphinx
