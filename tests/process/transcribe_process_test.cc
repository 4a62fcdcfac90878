// The transcribe command end to end: the tool on the scripted services, run
// as a child process. Every run must write exactly the expected lines,
// nothing on standard error, and end with status 0 after the done record or
// 1 after the one error record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/call_log.h"
#include "scripted/scripted_process.h"
#include "scripted/scripted_services.h"
#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

using nlohmann::json;
using scripted::callNames;
using scripted::RecordedCall;
using scripted::runScripted;
using scripted::ScriptedProcessRun;
using ::testing::ElementsAreArray;

// Locale zh_CN, model installed, an input at clips/in.wav whose container
// states 65.4321 s.
json baseScript() {
  // The frame count gives 1046913 / 16000 = 65.4320625 s, slightly off the stated 65.4321. The
  // transcribing line expects 65.4321, so it shows which of the two figures the tool reports.
  return json::parse(R"({
    "engine": {"supportedLocales": ["en_US", "zh_CN"],
               "installedLocales": ["zh_CN"]},
    "platform": {"existingPaths": ["clips/in.wav"]},
    "media": {"containerDuration": 65.4321, "sampleRate": 16000,
              "length": 1046913}
  })");
}

// Standard output is compared as bytes, so key order, spacing and number format in these lines all
// count. The script spells the locale zh_CN, while the records spell it zh-CN.
constexpr char kPreparing[] =
    R"({"type":"status","stage":"preparing","locale":"zh-CN","message":"正在准备本地语音识别 (zh-CN)…"})";
// The duration appears here with all its decimals; the done records of the same runs round it to
// 65.43.
constexpr char kTranscribing[] =
    R"({"type":"status","stage":"transcribing","locale":"zh-CN","duration":65.4321,"progress":0.0,"message":"正在离线转写音频…"})";
// Expected once, ahead of the first percentage line. It has the same stage and progress 0.0 as
// downloadLine("0.0", 0), and only the message differs.
constexpr char kDownloadOpening[] =
    R"({"type":"status","stage":"downloading_model","progress":0.0,"locale":"zh-CN","message":"首次使用该语言，正在下载系统离线语音模型…"})";

// The progress is passed as text so that the caller fixes its exact spelling, such as "1.0" and
// not "1". The two arguments are not checked against each other: "0.5" must be paired with 50 by
// hand.
std::string downloadLine(const char* progress, int percent) {
  return std::string(R"({"type":"status","stage":"downloading_model","progress":)") +
         progress + R"(,"locale":"zh-CN","message":"正在下载系统离线语音模型 ()" +
         std::to_string(percent) + R"(%)…"})";
}

// The table fills this struct by position, so a field added or moved here means changing every
// entry of kCases.
struct TranscribeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Merged into baseScript() (JSON merge patch: null removes a key).
  const char* scriptPatch;
  // The whole argument list, starting with the command word.
  std::vector<std::string> args;
  // Standard output line by line, without the line feeds, which joinLines() adds.
  std::vector<std::string> lines;
  int exitCode;
  // The main thread's calls among kOrderedCalls, in order; empty: not
  // checked.
  std::vector<std::string> calls;
};

// GoogleTest uses this to show the parameter in its messages; without it the struct would be
// printed as raw bytes. It has to stay in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& os, const TranscribeCase& c) {
  return os << c.name;
}

// Must stay above kCases, which copies it: objects at namespace scope in one source file are
// initialised from top to bottom, so a later definition would be copied before it was built.
const std::vector<std::string> kInputArgs = {"transcribe", "--input",
                                             "clips/in.wav", "--locale", "zh_CN"};

// In "success", a segment's end is start plus duration (1.5 + 2.25 = 3.75) and its progress is
// that end over the whole length: 1.5 / 65.4321 = 0.0229, written 0.023. The result of white space
// only gives no segment, the space before a full-width mark goes, and a slash is written as \/.
// With a lastSampleTime the run ends through finalizeAndFinish, without one through
// finalizeAndFinishThroughEndOfInput. In "unavailable_before_file_test" the file is missing too,
// so the expected error shows which test comes first.
const TranscribeCase kCases[] = {
    {"success",
     R"({"engine": {"analyzer": {
          "results": [{"isFinal": false, "text": "草稿"},
                      {"text": "你好 ，", "start": 0, "duration": 1.5},
                      {"text": " \n ", "start": 1.5, "duration": 1}],
          "lastSampleTime": 4.5,
          "finalizeResults": [{"text": "世界/", "start": 1.5, "duration": 2.25},
                              {"text": "再见 。", "start": 3.75, "duration": 0.75}]}}})",
     kInputArgs,
     {kPreparing, kTranscribing,
      R"({"type":"segment","start":0.0,"end":1.5,"text":"你好，","progress":0.023})",
      R"({"type":"segment","start":1.5,"end":3.75,"text":"世界\/","progress":0.057})",
      R"({"type":"segment","start":3.75,"end":4.5,"text":"再见。","progress":0.069})",
      R"({"type":"done","locale":"zh-CN","duration":65.43,"text":"你好，\n世界\/\n再见。","segments":[{"start":0.0,"end":1.5,"text":"你好，"},{"start":1.5,"end":3.75,"text":"世界\/"},{"start":3.75,"end":4.5,"text":"再见。"}]})"},
     0,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "media.containerDuration", "media.openAudioFile", "engine.makeAnalyzer",
      "analyzer.analyzeSequence", "analyzer.finalizeAndFinish"}},
    {"no_speech",
     R"({"engine": {"analyzer": {"lastSampleTime": null}}})",
     {"transcribe", "-i", "clips/in.wav"},
     {kPreparing, kTranscribing,
      R"({"type":"done","locale":"zh-CN","duration":65.43,"text":"","segments":[]})"},
     0,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "media.containerDuration", "media.openAudioFile", "engine.makeAnalyzer",
      "analyzer.analyzeSequence",
      "analyzer.finalizeAndFinishThroughEndOfInput"}},
    {"unknown_duration",
     R"({"media": {"containerDuration": null, "sampleRate": 0},
         "engine": {"analyzer": {"results": [{"text": "好", "start": 1, "duration": 1}]}}})",
     kInputArgs,
     {kPreparing,
      R"({"type":"status","stage":"transcribing","locale":"zh-CN","duration":0.0,"progress":0.0,"message":"正在离线转写音频…"})",
      R"({"type":"segment","start":1.0,"end":2.0,"text":"好","progress":0.0})",
      R"({"type":"done","locale":"zh-CN","duration":0.0,"text":"好","segments":[{"start":1.0,"end":2.0,"text":"好"}]})"},
     0,
     {}},
    {"download",
     R"({"engine": {"assets": {"status": "supported",
          "progress": [{"fraction": 0, "reads": 2}, {"fraction": 0.5, "reads": 2},
                       {"fraction": 1, "reads": 3}],
          "installationRequest": "request",
          "download": {"waitFor": "progress"}}}})",
     kInputArgs,
     {kPreparing, kDownloadOpening, downloadLine("0.0", 0),
      downloadLine("0.5", 50), downloadLine("1.0", 100), kTranscribing,
      R"({"type":"done","locale":"zh-CN","duration":65.43,"text":"","segments":[]})"},
     0,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "engine.reservedLocales", "engine.reserve",
      "engine.assetInstallationRequest", "request.downloadAndInstall",
      "media.containerDuration", "media.openAudioFile", "engine.makeAnalyzer",
      "analyzer.analyzeSequence",
      "analyzer.finalizeAndFinishThroughEndOfInput"}},
    {"unavailable_before_file_test",
     R"({"engine": {"available": false}, "platform": {"existingPaths": []}})",
     kInputArgs,
     {R"({"type":"error","code":"unavailable","message":"当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别"})"},
     1,
     {"engine.isAvailable"}},
    {"file_not_found",
     R"({"platform": {"existingPaths": ["clips/other.wav"]}})",
     kInputArgs,
     {R"({"type":"error","code":"file_not_found","message":"找不到待转录的音频文件"})"},
     1,
     {"engine.isAvailable", "platform.fileExists"}},
    {"unsupported_locale",
     R"({"engine": {"supportedLocales": [], "installedLocales": []}})",
     kInputArgs,
     {R"({"type":"error","code":"unsupported_locale","message":"当前系统未找到可用的语音识别语言模型"})"},
     1,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales"}},
    {"model_unsupported",
     R"({"engine": {"assets": {"status": "unsupported"}}})",
     kInputArgs,
     {kPreparing,
      R"({"type":"error","code":"asset_install_failed","message":"语音模型准备失败：当前系统不支持语言模型：zh-CN"})"},
     1,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber",
      "engine.assetStatus"}},
    {"download_fails",
     R"({"engine": {"assets": {"status": "supported", "reservedLocales": ["ZH_cn"],
          "progress": [{"fraction": 0, "reads": 3}],
          "installationRequest": "request",
          "download": {"waitFor": "progress",
                       "error": {"description": "下载中断", "domain": "AssetStore", "code": 5}}}}})",
     kInputArgs,
     {kPreparing, kDownloadOpening, downloadLine("0.0", 0),
      R"({"type":"error","code":"asset_install_failed","message":"语音模型准备失败：下载中断"})"},
     1,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "engine.reservedLocales", "engine.assetInstallationRequest",
      "request.downloadAndInstall"}},
    {"request_fails",
     R"({"engine": {"assets": {"status": "supported",
          "installationRequest": {"error": "资源目录不可用"}}}})",
     kInputArgs,
     {kPreparing,
      R"({"type":"error","code":"asset_install_failed","message":"语音模型准备失败：资源目录不可用"})"},
     1,
     {}},
    {"audio_open_fails",
     R"({"media": {"containerDuration": 2.5,
                   "openError": "无法读取音频文件（Invalid data found when processing input）"}})",
     kInputArgs,
     {kPreparing,
      R"({"type":"status","stage":"transcribing","locale":"zh-CN","duration":2.5,"progress":0.0,"message":"正在离线转写音频…"})",
      R"({"type":"error","code":"transcription_failed","message":"本地转写失败：无法读取音频文件（Invalid data found when processing input）"})"},
     1,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "media.containerDuration", "media.openAudioFile"}},
    {"analysis_fails",
     R"({"engine": {"analyzer": {"analyzeError": "解码器出错"}}})",
     kInputArgs,
     {kPreparing, kTranscribing,
      R"({"type":"error","code":"transcription_failed","message":"本地转写失败：解码器出错"})"},
     1,
     {"engine.isAvailable", "platform.fileExists", "engine.supportedLocales",
      "engine.installedLocales", "engine.makeTranscriber", "engine.assetStatus",
      "media.containerDuration", "media.openAudioFile", "engine.makeAnalyzer",
      "analyzer.analyzeSequence"}},
    {"finalize_fails",
     R"({"engine": {"analyzer": {"lastSampleTime": 3, "finalizeError": "无法结束分析"}}})",
     kInputArgs,
     {kPreparing, kTranscribing,
      R"({"type":"error","code":"transcription_failed","message":"本地转写失败：无法结束分析"})"},
     1,
     {}},
    {"stream_fails_after_segments",
     R"({"engine": {"analyzer": {
          "finalizeResults": [{"text": "一", "start": 0, "duration": 1}],
          "streamError": "结果流中断"}}})",
     kInputArgs,
     {kPreparing, kTranscribing,
      R"({"type":"segment","start":0.0,"end":1.0,"text":"一","progress":0.015})",
      R"({"type":"error","code":"transcription_failed","message":"本地转写失败：结果流中断"})"},
     1,
     {}},
};

// The calls whose order the cases check.
const std::vector<std::string> kOrderedCalls = {
    "engine.isAvailable",        "platform.fileExists",
    "engine.supportedLocales",   "engine.installedLocales",
    "engine.makeTranscriber",    "engine.assetStatus",
    "engine.reservedLocales",    "engine.reserve",
    "engine.assetInstallationRequest", "request.downloadAndInstall",
    "media.containerDuration",   "media.openAudioFile",
    "engine.makeAnalyzer",       "analyzer.analyzeSequence",
    "analyzer.finalizeAndFinish",
    "analyzer.finalizeAndFinishThroughEndOfInput"};

// Reduces a run's call log to the names in kOrderedCalls. A name missing from that list is dropped
// silently: a case expecting it would fail, and a case not expecting it would never notice the
// call. Add new calls to the list first.
std::vector<std::string> orderedCallNames(const ScriptedProcessRun& r) {
  std::vector<std::string> out;
  for (const std::string& name :
       callNames(scripted::withoutReaderThreadCalls(r.calls))) {
    // The outer loop runs over the recorded calls, so the result has the order of the run, not of
    // the list, and a call made twice appears twice.
    for (const std::string& wanted : kOrderedCalls) {
      if (name == wanted) {
        out.push_back(name);
        // One match is enough; going on would add the call again if the list ever named it twice.
        break;
      }
    }
  }
  return out;
}

// Puts a line feed after the last line as well, so the comparison also fails when the tool leaves
// its final record unterminated. No lines give an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// GoogleTest builds a new fixture for each case, so no case sees files left by another.
class TranscribeProcessTest : public ::testing::TestWithParam<TranscribeCase> {
 protected:
  testing::ScopedTempDir dir_;
};

TEST_P(TranscribeProcessTest, WritesExactlyTheseLines) {
  const TranscribeCase& c = GetParam();
  json script = baseScript();
  // Objects merge key by key, but arrays are replaced whole: "existingPaths": ["clips/other.wav"]
  // leaves clips/in.wav out, which is how "file_not_found" works. The base is built anew for each
  // case because the merge changes it in place.
  script.merge_patch(json::parse(c.scriptPatch));
  const ScriptedProcessRun r = runScripted(dir_, script, c.args);

  // The checks here are EXPECTs, so a failing run reports its status, both streams and its calls
  // together.
  EXPECT_EQ(r.run.exitCode, c.exitCode) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.run.stdoutText, joinLines(c.lines)) << r.run;
  // An empty list means "not checked", not "no calls". Four cases use it: unknown_duration,
  // request_fails, finalize_fails and stream_fails_after_segments.
  if (!c.calls.empty()) {
    EXPECT_THAT(orderedCallNames(r), ElementsAreArray(c.calls));
  }
}

// The generator makes names such as
// Variants/TranscribeProcessTest.WritesExactlyTheseLines/success, so a single case can be picked
// with a filter. Without it the cases would be numbered.
INSTANTIATE_TEST_SUITE_P(Variants, TranscribeProcessTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table above checks only the names of calls; this test checks the argument recorded with
// each.
TEST(TranscribeProcessCallsTest, PassesTheLocaleAndTheTranscriberAlong) {
  testing::ScopedTempDir dir;
  json script = baseScript();
  // Needed for the last expected call: without a sample time the run would finish through
  // finalizeAndFinishThroughEndOfInput, and finalizeAndFinish would be missing from the log.
  script.merge_patch(json::parse(R"({"engine": {"analyzer": {"lastSampleTime": 4.5}}})"));
  const ScriptedProcessRun r = runScripted(dir, script, kInputArgs);
  ASSERT_EQ(r.run.exitCode, 0) << r.run;
  // Whole vectors are compared, so a second call of one of these names fails the test as well as a
  // wrong argument. The engine is given the identifier zh_CN, not the zh-CN of the records.
  EXPECT_EQ(r.callsNamed({"platform.fileExists", "engine.makeTranscriber",
                          "engine.assetStatus", "media.containerDuration",
                          "media.openAudioFile", "engine.makeAnalyzer",
                          "analyzer.finalizeAndFinish"}),
            (std::vector<RecordedCall>{
                {"platform.fileExists", "clips/in.wav"},
                {"engine.makeTranscriber", "zh_CN;audioTimeRange"},
                {"engine.assetStatus", "zh_CN"},
                {"media.containerDuration", "clips/in.wav"},
                {"media.openAudioFile", "clips/in.wav"},
                {"engine.makeAnalyzer", "zh_CN"},
                {"analyzer.finalizeAndFinish", "4.5"}}));
}

// A 16 kHz mono 16-bit WAV holding `frames` frames of silence.
std::string silentWav(std::uint32_t frames) {
  // One channel of two bytes a sample: 24000 frames make 48000 bytes. The product is 32 bits wide
  // and wraps from 2^31 frames on.
  const std::uint32_t dataSize = frames * 2;
  std::string b;
  // WAV numbers are little-endian. Shifting the bytes out one by one, lowest first, gives the same
  // file on any host: 16000 (0x3E80) becomes 80 3E 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  b += "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8
  // of the data chunk's header make 36. With 24000 frames it is 48036, in a file of 48044 bytes.
  u32(36 + dataSize);
  // The space belongs to the chunk's name, which must be four characters long.
  b += "WAVEfmt ";
  // Length of the format chunk's body, the six fields up to the bits per sample.
  u32(16);
  // Format 1 is uncompressed PCM; the next field is the channel count.
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second, 16000 × 1 channel × 2 bytes; the next field is the bytes per frame. Both
  // must change along with the rate, channels or sample width.
  u32(32000);
  u16(2);
  u16(16);
  b += "data";
  u32(dataSize);
  // Signed 16-bit samples are silent at zero.
  b.append(dataSize, '\0');
  return b;
}

// Inputs on the real file system, relative to the child's working
// directory, read by the real media reader.
class TranscribeRealInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp() also keeps the test body from running.
    if (!scripted::realMediaAvailable()) {
      GTEST_SKIP() << "this build has no real media reader";
    }
  }

  // Passes no --locale, yet the tests expect zh-CN in the records: zh_CN is the only locale this
  // script offers.
  ScriptedProcessRun run(const std::string& input) {
    json script = json::parse(R"({
      "engine": {"supportedLocales": ["zh_CN"], "installedLocales": ["zh_CN"]},
      "platform": {"existingPaths": "real"},
      "media": "real"
    })");
    testing::ChildOptions child;
    // Makes a relative input resolve inside the temporary directory, wherever the test itself was
    // started.
    child.workingDirectory = dir_.path();
    return runScripted(dir_, script, {"transcribe", "--input", input}, child);
  }

  // The same record as kTranscribing with the duration left open, passed as text to fix its
  // spelling ("0.0", not "0").
  static std::string transcribingLine(const char* duration) {
    return std::string(R"({"type":"status","stage":"transcribing","locale":"zh-CN","duration":)") +
           duration + R"(,"progress":0.0,"message":"正在离线转写音频…"})";
  }

  testing::ScopedTempDir dir_;
};

TEST_F(TranscribeRealInputTest, RelativeInputIsReadFromTheWorkingDirectory) {
  ASSERT_EQ(::mkdir(dir_.file("clips").c_str(), 0755), 0);
  // 24000 frames at 16000 a second last 1.5 s, the duration expected in both records below.
  dir_.writeFile("clips/in.wav", silentWav(24000));
  const ScriptedProcessRun r = run("clips/in.wav");
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.run.stdoutText,
            joinLines({kPreparing, transcribingLine("1.5"),
                       R"({"type":"done","locale":"zh-CN","duration":1.5,"text":"","segments":[]})"}))
      << r.run;
}

TEST_F(TranscribeRealInputTest, FileWithoutFramesHasDurationZero) {
  // A complete 44-byte header with a data size of 0. This counts as valid audio without speech:
  // the run ends with status 0 and an empty done record, not an error.
  dir_.writeFile("empty.wav", silentWav(0));
  const ScriptedProcessRun r = run("empty.wav");
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_EQ(r.run.stdoutText,
            joinLines({kPreparing, transcribingLine("0.0"),
                       R"({"type":"done","locale":"zh-CN","duration":0.0,"text":"","segments":[]})"}))
      << r.run;
}

TEST_F(TranscribeRealInputTest, DanglingLinksAndLoopsAreNotFound) {
  // symlink() does not look at its target, so a link to a missing name, or to one made only
  // afterwards, is created without error.
  ASSERT_EQ(::symlink("nowhere.wav", dir_.file("dangling.wav").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", dir_.file("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir_.file("loop-b").c_str()), 0);
  // The third name has no directory entry at all. All three must give the same single error, with
  // no preparing record before it.
  for (const char* input : {"dangling.wav", "loop-a", "missing.wav"}) {
    const ScriptedProcessRun r = run(input);
    EXPECT_EQ(r.run.exitCode, 1) << input << "\n" << r.run;
    EXPECT_EQ(r.run.stderrText, "") << input << "\n" << r.run;
    EXPECT_EQ(r.run.stdoutText,
              joinLines({R"({"type":"error","code":"file_not_found","message":"找不到待转录的音频文件"})"}))
        << input << "\n" << r.run;
  }
}

TEST_F(TranscribeRealInputTest, EntriesThatAreNotAudioFailAfterTranscribing) {
  dir_.writeFile("notes.txt", "这不是音频文件\n");
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0755), 0);
  // An ordinary open of a FIFO for reading waits until a writer appears, and none ever does here,
  // so this input also shows that the run does not hang.
  ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0644), 0);
  for (const char* input : {"notes.txt", "folder", "pipe"}) {
    const ScriptedProcessRun r = run(input);
    EXPECT_EQ(r.run.exitCode, 1) << input << "\n" << r.run;
    EXPECT_EQ(r.run.stderrText, "") << input << "\n" << r.run;
    // An ASSERT, because the lines below index the three records.
    ASSERT_EQ(r.lines.size(), 3u) << input << "\n" << r.run;
    // Records are compared as parsed JSON here, since the reader's own wording in the last one
    // differs between inputs and rules out comparing the whole output.
    EXPECT_EQ(r.lines[0], json::parse(kPreparing)) << input;
    EXPECT_EQ(r.lines[1], json::parse(transcribingLine("0.0"))) << input;
    EXPECT_EQ(r.lines[2]["type"], "error") << input;
    EXPECT_EQ(r.lines[2]["code"], "transcription_failed") << input;
    const std::string message = r.lines[2]["message"].get<std::string>();
    const std::string prefix = "本地转写失败：";
    // The size test demands some detail after the prefix; the prefix alone would not tell the user
    // what went wrong.
    EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size())
        << input << ": " << message;
  }
}

}  // namespace
}  // namespace orvo
