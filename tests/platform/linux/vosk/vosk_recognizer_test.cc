// The Vosk recogniser: with the installed small en-US model on the LibriVox
// recordings of pocketsphinx-testdata, with damaged copies of the model,
// without the library, and with a stand-in library that fails
// (fake_vosk.cc).
#include "platform/linux/vosk/vosk_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/result_channel.h"
#include "platform/linux/recognition_checks.h"
#include "platform/linux/sphinx/wav_audio_file.h"
#include "platform/linux/vosk/vosk_library.h"
#include "support/scoped_temp_dir.h"

namespace orvo::vosk {
namespace {

namespace fs = std::filesystem;
using ::orvo::sphinx::testing::MemoryAudioFile;
using ::orvo::testing::ScopedTempDir;

const std::string kModelDir =
    "/usr/local/share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15";
const std::string kLibrary = "/usr/local/lib/orvo-speech-transcriber/libvosk.so";
constexpr int kRate = 16000;

bool installed() { return fs::exists(kModelDir + "/am/final.mdl") && fs::exists(kLibrary); }

#define REQUIRE_VOSK()                                                          \
  if (!installed()) GTEST_SKIP() << "the Vosk library or model is not installed " \
                                    "(scripts/setup.sh installs them)"

using Sample = ::orvo::testing::PcmSample;
using ::orvo::testing::Analysis;
using ::orvo::testing::expectOrderedInside;
using ::orvo::testing::joinedText;
using ::orvo::testing::joinWithGaps;
using Joined = ::orvo::testing::JoinedInput;
using ::orvo::testing::normalizedWords;
using ::orvo::testing::wordErrorRate;

const std::vector<Sample>& libriVox() { return ::orvo::testing::libriVoxPcm(kRate); }

VoskModelResolver resolverOf(const std::string& dir) {
  return [dir](const Locale&) -> StatusOr<VoskModelFiles> { return VoskModelFiles{dir, kRate}; };
}

Analysis analyze(AudioFile& audio, VoskAnalyzerOptions options,
                 VoskModelResolver resolver = resolverOf(kModelDir),
                 const std::function<void(const SpeechResult&)>& onResult = {}) {
  return ::orvo::testing::analyzeWith(
      audio,
      [&](const ModuleList& modules) {
        return makeVoskAnalyzer(modules, std::move(resolver), std::move(options));
      },
      onResult);
}

VoskAnalyzerOptions withWorkers(int workers) {
  VoskAnalyzerOptions o;
  o.workers = workers;
  return o;
}

TEST(VoskResultTest, ParsesWordsAndTimesOfAResult) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<std::string> text;
    double start, end;
  };
  const Case cases[] = {
      {R"({"result": [{"conf": 1, "end": 1.5, "start": 0.25, "word": "hello"},
                      {"conf": 0.9, "end": 2.0, "start": 1.5, "word": "world"}],
          "text": "hello world"})",
       true, "hello world", 0.25, 2.0},
      // The recognizer's words are kept as they are: case and apostrophes.
      {R"({"result": [{"end": 0.5, "start": 0.1, "word": "don't"}], "text": "don't"})", true,
       "don't", 0.1, 0.5},
      {R"({"text": ""})", true, std::nullopt, 0, 0},
      {R"({"result": [], "text": ""})", true, std::nullopt, 0, 0},
      // A word without times is not a timed word.
      {R"({"result": [{"word": "x"}], "text": "x"})", true, std::nullopt, 0, 0},
      {"not json", false, std::nullopt, 0, 0},
      {"[1, 2]", false, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    StatusOr<std::optional<ParsedResult>> r = parseVoskResult(c.json);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(r.value().has_value(), c.text.has_value());
    if (!c.text) continue;
    EXPECT_EQ(r.value()->text, *c.text);
    EXPECT_DOUBLE_EQ(r.value()->startSeconds, c.start);
    EXPECT_DOUBLE_EQ(r.value()->endSeconds, c.end);
  }
}

TEST(VoskRecognitionTest, EachLibriVoxSampleIsCloseToItsReference) {
  REQUIRE_VOSK();
  const std::vector<Sample>& samples = libriVox();
  ASSERT_EQ(samples.size(), 5u) << "pocketsphinx-testdata is not installed";
  ::testing::internal::CaptureStderr();
  std::size_t errors = 0, referenceWords = 0;
  for (const Sample& s : samples) {
    MemoryAudioFile audio(s.pcm, kRate);
    const Analysis a = analyze(audio, withWorkers(2));
    ASSERT_TRUE(a.status.ok()) << s.id << ": " << a.status.description();
    ASSERT_TRUE(a.streamEnd.ok()) << s.id;
    const double duration = static_cast<double>(s.pcm.size()) / kRate;
    ASSERT_TRUE(a.lastSample.has_value());
    EXPECT_DOUBLE_EQ(*a.lastSample, duration);
    ASSERT_FALSE(a.results.empty()) << s.id;
    expectOrderedInside(a.results, duration, s.id);
    const std::string text = joinedText(a.results);
    // Lower case, as the recognizer writes it.
    EXPECT_EQ(text, [&] {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    const double wer = wordErrorRate(s.reference, normalizedWords(text));
    // Measured: 0 to 0.25 per sample.
    EXPECT_LE(wer, 0.4) << s.id << ": " << text;
    errors += static_cast<std::size_t>(wer * static_cast<double>(s.reference.size()) + 0.5);
    referenceWords += s.reference.size();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Measured: 4 errors in 71 words (0.06); PocketSphinx makes 24.
  const double overall = static_cast<double>(errors) / static_cast<double>(referenceWords);
  EXPECT_LE(overall, 0.12) << errors << " errors in " << referenceWords << " words";
}

TEST(VoskRecognitionTest, TheSameTextAndTimesWhateverTheWorkersAndResultsComeWhileReading) {
  REQUIRE_VOSK();
  ASSERT_EQ(libriVox().size(), 5u);
  // About 90 s in chunks of 3 to 6 s: some twenty chunks for the workers
  // to share in whatever order the scheduler gives.
  const Joined input = joinWithGaps(2);
  const double duration = static_cast<double>(input.pcm.size()) / kRate;
  VoskAnalyzerOptions options;
  options.chunking = {3, 6, 0.25, 0.15};

  options.workers = 1;
  MemoryAudioFile serial(input.pcm, kRate);
  const Analysis one = analyze(serial, options);
  ASSERT_TRUE(one.status.ok()) << one.status.description();

  // The reader is held back three quarters of the way through until a
  // result has arrived: results flow while reading goes on.
  for (int workers : {4, 8}) {
    SCOPED_TRACE(workers);
    options.workers = workers;
    MemoryAudioFile parallel(input.pcm, kRate);
    std::mutex mu;
    std::condition_variable arrived;
    bool anyResult = false;
    bool resultBeforeEnd = false;
    parallel.beforeRead = [&, gate = input.pcm.size() * 3 / 4](std::size_t served) {
      if (served < gate || resultBeforeEnd) return;
      std::unique_lock<std::mutex> lock(mu);
      resultBeforeEnd =
          arrived.wait_for(lock, std::chrono::seconds(120), [&] { return anyResult; });
    };
    const Analysis many = analyze(parallel, options, resolverOf(kModelDir),
                                  [&](const SpeechResult&) {
                                    std::lock_guard<std::mutex> lock(mu);
                                    anyResult = true;
                                    arrived.notify_all();
                                  });
    ASSERT_TRUE(many.status.ok()) << many.status.description();
    EXPECT_TRUE(resultBeforeEnd);
    ASSERT_EQ(many.results.size(), one.results.size());
    for (std::size_t i = 0; i < one.results.size(); ++i) {
      EXPECT_EQ(many.results[i].text, one.results[i].text) << i;
      EXPECT_EQ(many.results[i].startSeconds, one.results[i].startSeconds) << i;
      EXPECT_EQ(many.results[i].durationSeconds, one.results[i].durationSeconds) << i;
    }
  }

  expectOrderedInside(one.results, duration, "joined");
  // Times are absolute: every result lies within one recording.
  for (const SpeechResult& r : one.results) {
    const double end = r.startSeconds + r.durationSeconds;
    const bool inOne = std::any_of(input.spans.begin(), input.spans.end(), [&](const auto& span) {
      return r.startSeconds >= span.first - 0.3 && end <= span.second + 0.3;
    });
    EXPECT_TRUE(inOne) << r.startSeconds << "+" << r.durationSeconds << " " << r.text;
  }
  // Measured: 0.13 with these short chunks (0.06 for the recordings alone).
  EXPECT_LE(wordErrorRate(input.reference, normalizedWords(joinedText(one.results))), 0.2)
      << joinedText(one.results);
}

// A copy of the installed model in `dir`, made of hard links; without its
// static graph (graph/HCLG.fst) when `partsOnly`.
std::string modelCopy(const ScopedTempDir& dir, bool partsOnly) {
  const std::string copy = dir.path() + "/model";
  fs::copy(kModelDir, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  if (partsOnly) fs::remove(copy + "/graph/HCLG.fst");
  return copy;
}

// The installed model reads its static graph (graph/HCLG.fst, composed by
// scripts/setup-vosk.py from the graph's two parts): a fault in composing
// it (a disambiguation symbol left in, a word list out of step) changes
// words. Decoded from the parts alone, as the library composes them on the
// fly, every sample gives the same words and times.
TEST(VoskRecognitionTest, TheStaticGraphGivesTheWordsAndTimesOfItsParts) {
  REQUIRE_VOSK();
  ASSERT_TRUE(fs::is_regular_file(kModelDir + "/graph/HCLG.fst"))
      << "scripts/setup-vosk.py composes the static graph";
  ScopedTempDir dir;
  const std::string parts = modelCopy(dir, true);
  const Joined input = joinWithGaps(1);
  VoskAnalyzerOptions options = withWorkers(4);

  MemoryAudioFile staticAudio(input.pcm, kRate);
  const Analysis fromStatic = analyze(staticAudio, options, resolverOf(kModelDir));
  MemoryAudioFile partsAudio(input.pcm, kRate);
  const Analysis fromParts = analyze(partsAudio, options, resolverOf(parts));

  ASSERT_TRUE(fromStatic.status.ok()) << fromStatic.status.description();
  ASSERT_TRUE(fromParts.status.ok()) << fromParts.status.description();
  ASSERT_EQ(fromStatic.results.size(), fromParts.results.size());
  ASSERT_FALSE(fromStatic.results.empty());
  for (std::size_t i = 0; i < fromStatic.results.size(); ++i) {
    EXPECT_EQ(fromStatic.results[i].text, fromParts.results[i].text) << i;
    EXPECT_EQ(fromStatic.results[i].startSeconds, fromParts.results[i].startSeconds) << i;
    EXPECT_EQ(fromStatic.results[i].durationSeconds, fromParts.results[i].durationSeconds) << i;
  }
}

// A copy of the installed model whose file `damaged` is replaced by
// `content` (or removed when `remove`); without its static graph when
// `partsOnly`, so that the library reads the graph's two parts. The copy
// is made of hard links: the damaged file is removed before it is written,
// so that the installed one stays as it is.
std::string damagedCopy(const ScopedTempDir& dir, const std::string& damaged,
                        const std::string& content, bool remove = false,
                        bool partsOnly = false) {
  const std::string copy = modelCopy(dir, partsOnly);
  const std::string path = copy + "/" + damaged;
  if (remove) {
    fs::remove(path);
    return copy;
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // "half": the first half of the file, as an interrupted copy leaves it.
  bytes = content == "half" ? bytes.substr(0, bytes.size() / 2) : content;
  fs::remove(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return copy;
}

TEST(VoskRecognitionTest, ADamagedOrIncompleteModelFailsWithTheLocaleAndTheReason) {
  REQUIRE_VOSK();
  struct Case {
    const char* file;
    const char* content;
    bool remove;
    const char* expected;  // after "无法加载语音识别模型：en-US："
    bool partsOnly = false;
  };
  const Case cases[] = {
      {"am/final.mdl", "half", false, "模型文件无法读取或已损坏"},
      {"ivector/final.ie", "half", false, "模型文件无法读取或已损坏"},
      {"graph/HCLG.fst", "half", false, "模型文件无法读取或已损坏"},
      {"graph/HCLr.fst", "half", false, "模型文件无法读取或已损坏", true},
      {"graph/Gr.fst", "not an fst", false, "模型文件无法读取或已损坏", true},
      {"conf/model.conf", "--no-such-option=1\n", false, "模型文件无法读取或已损坏"},
      {"conf/mfcc.conf", "", false, "模型文件为空"},
      {"am/final.mdl", "", true, "模型缺少文件"},
  };
  const Sample& sample = libriVox().at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.remove ? " removed" : " damaged"));
    ScopedTempDir dir;
    const std::string copy = damagedCopy(dir, c.file, c.content, c.remove, c.partsOnly);
    ::testing::internal::CaptureStderr();
    MemoryAudioFile audio(sample.pcm, kRate);
    const Analysis a = analyze(audio, withWorkers(2), resolverOf(copy));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(a.status.ok());
    const std::string prefix = "无法加载语音识别模型：en-US：";
    EXPECT_EQ(a.status.description().substr(0, prefix.size()), prefix) << a.status.description();
    EXPECT_NE(a.status.description().find(c.expected), std::string::npos)
        << a.status.description();
    EXPECT_EQ(a.streamEnd.description(), a.status.description());
    EXPECT_TRUE(a.results.empty());

    const Status validated = validateVoskModel({copy, kRate});
    ASSERT_FALSE(validated.ok());
    EXPECT_EQ(validated.description().rfind("无法加载语音识别模型：", 0), 0u)
        << validated.description();
  }
  EXPECT_TRUE(validateVoskModel({kModelDir, kRate}).ok());

  // A model that says which it is is named by that instead of the locale
  // (the store's description says which folder to delete).
  ScopedTempDir dir;
  const std::string copy = damagedCopy(dir, "am/final.mdl", "half");
  const std::string description = "en-US 的模型 small，模型文件夹：" + copy + "（删除）";
  const VoskModelResolver described = [&](const Locale&) -> StatusOr<VoskModelFiles> {
    return VoskModelFiles{copy, kRate, description};
  };
  MemoryAudioFile audio(sample.pcm, kRate);
  const Analysis a = analyze(audio, withWorkers(1), described);
  EXPECT_EQ(a.status.description().rfind("无法加载语音识别模型：" + description + "：模型文件", 0), 0u)
      << a.status.description();
}

TEST(VoskRecognitionTest, AMissingOrUnusableLibraryFailsWithTheLocaleAndTheReason) {
  REQUIRE_VOSK();
  ScopedTempDir dir;
  const std::string notALibrary = dir.writeFile("libvosk.so", "not a shared object");
  struct Case {
    std::vector<std::string> paths;
    const char* expected;
  };
  const Case cases[] = {
      {{dir.path() + "/none/libvosk.so"}, "找不到 libvosk.so"},
      // The first candidate that exists is the one reported.
      {{dir.path() + "/none/libvosk.so", notALibrary}, "libvosk.so 无法加载"},
      // A library without the entry points.
      {{"libm.so.6"}, "no vosk_"},
  };
  const Sample& sample = libriVox().at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.back());
    VoskAnalyzerOptions options = withWorkers(1);
    options.libraryPaths = c.paths;
    ::testing::internal::CaptureStderr();
    MemoryAudioFile audio(sample.pcm, kRate);
    const Analysis a = analyze(audio, options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(a.status.ok());
    EXPECT_EQ(a.status.description().rfind("无法加载语音识别模型：en-US：", 0), 0u)
        << a.status.description();
    EXPECT_NE(a.status.description().find(c.expected), std::string::npos)
        << a.status.description();
    EXPECT_FALSE(validateVoskModel({kModelDir, kRate}, c.paths).ok());
  }
}

// The stand-in library's behaviour is chosen by the model folder's name.
std::string fakeModel(const ScopedTempDir& dir, const std::string& mode) {
  const std::string model = dir.path() + "/" + mode;
  for (const char* f : {"am/final.mdl", "conf/mfcc.conf", "conf/model.conf"}) {
    fs::create_directories(fs::path(model + "/" + f).parent_path());
    std::ofstream(model + "/" + f) << "x";
  }
  return model;
}

TEST(VoskRecognitionTest, FailuresInsideTheLibraryEndTheAnalysisNotTheProcess) {
  struct Case {
    const char* mode;
    const char* expected;
  };
  const Case cases[] = {
      {"null-model", "无法加载语音识别模型：en-US：模型文件无法读取或已损坏"},
      {"throws-on-load", "无法加载语音识别模型：en-US：模型文件无法读取或已损坏"},
      {"throws", "语音识别失败：识别器内部错误"},
      {"bad-alloc", "语音识别失败：内存不足"},
      {"aborts", "语音识别失败：识别进程异常退出"},
      {"fails", "语音识别失败"},
  };
  std::vector<std::int16_t> speechLike(static_cast<std::size_t>(kRate) * 3);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> loud(-8000, 8000);
  for (auto& s : speechLike) s = static_cast<std::int16_t>(loud(rng));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedTempDir dir;
    VoskAnalyzerOptions options = withWorkers(2);
    options.libraryPaths = {ORVO_TEST_FAKE_VOSK};
    ::testing::internal::CaptureStderr();
    MemoryAudioFile audio(speechLike, kRate);
    const Analysis a = analyze(audio, options, resolverOf(fakeModel(dir, c.mode)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(a.status.ok());
    EXPECT_EQ(a.status.description().rfind(c.expected, 0), 0u) << a.status.description();
    EXPECT_EQ(a.streamEnd.description(), a.status.description());
  }
  // The stand-in that works gives its words, with the chunk's offset.
  ScopedTempDir dir;
  VoskAnalyzerOptions options = withWorkers(1);
  options.libraryPaths = {ORVO_TEST_FAKE_VOSK};
  MemoryAudioFile audio(speechLike, kRate);
  const Analysis a = analyze(audio, options, resolverOf(fakeModel(dir, "works")));
  ASSERT_TRUE(a.status.ok()) << a.status.description();
  ASSERT_EQ(a.results.size(), 1u);
  EXPECT_EQ(a.results[0].text, "fake words");
  EXPECT_NEAR(a.results[0].startSeconds, 0.1, 1e-9);
  EXPECT_NEAR(a.results[0].durationSeconds, 0.8, 1e-9);
}

}  // namespace
}  // namespace orvo::vosk
