/*
 * Drives handleTranscribe from start to exit status with a scripted engine, platform and media
 * reader, and checks the JSON records it writes and the calls it makes. A run goes through
 * availability, the file test, the choice of locale, the model, the duration and the analysis, and
 * ends in a done record or a single error record. In the fixture the scripted parts and the output
 * sink share one call log, which lets a test compare the order of records with the order of calls.
 * Tests change the default script before calling run(), and the fixture's destructor waits for
 * threads the command may have left.
 */
#include "transcribe/transcribe_command.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/services.h"
#include "output/json_writer.h"
#include "scripted/call_log.h"
#include "scripted/scripted_engine.h"
#include "scripted/scripted_media.h"
#include "scripted/scripted_platform.h"
#include "support/json_lines.h"

namespace orvo {
namespace {

using scripted::CallLog;
using scripted::DownloadWait;
using scripted::InstallationRequestMode;
using scripted::RecordedCall;
using scripted::ScriptedEngine;
using scripted::ScriptedError;
using scripted::ScriptedMediaReader;
using scripted::ScriptedPlatform;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Keeps the lines and records each one in the call log as "output.record",
// with its type and, for status records, its stage.
class LoggingSink final : public LineSink {
 public:
  // Shares ownership of the log, so records can be logged for as long as the sink exists.
  explicit LoggingSink(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void writeLine(std::string_view line) override {
    const Record r = Record::parse(line);
    std::string arg = r["type"].get<std::string>();
    // A status record is logged as, for example, "status:preparing"; records without a stage, such
    // as done and error, are logged by type alone.
    if (r.contains("stage")) arg += ":" + r["stage"].get<std::string>();
    log_->record("output.record", arg);
    lines_.writeLine(line);
  }
  std::vector<std::string> lines() const { return lines_.lines(); }

 private:
  std::shared_ptr<CallLog> log_;
  StringLineSink lines_;
};

// The main thread's calls whose name starts with one of `seams` (each
// with its dot), as "name" or "name:arg".
std::vector<std::string> callsTo(const CallLog& log,
                                 std::initializer_list<std::string_view> seams) {
  std::vector<RecordedCall> picked;
  for (RecordedCall& call : log.mainThreadCalls()) {
    for (std::string_view seam : seams) {
      // Searching from position 0 backwards can match only at the start of the name, so this is a
      // prefix test.
      if (call.name.rfind(seam, 0) == 0) {
        picked.push_back(std::move(call));
        // Stopping here matters: the call has been moved from, and a second matching prefix would
        // test an emptied name or add the call again.
        break;
      }
    }
  }
  return scripted::callTexts(picked);
}

std::vector<std::string> engineCalls(const CallLog& log) {
  // Installation requests and analyzers log under prefixes of their own, so all three are needed
  // to see the engine's side in order.
  return callsTo(log, {"engine.", "request.", "analyzer."});
}
std::vector<std::string> mediaCalls(const CallLog& log) {
  return callsTo(log, {"media."});
}

// The engine and media answers every case starts from: two supported
// locales, zh_CN installed, a file of 65 s stating 65.4321 s.
void scriptDefaults(ScriptedEngine& engine, ScriptedMediaReader& media) {
  engine.script().supportedLocales = {"en_US", "zh_CN"};
  engine.script().installedLocales = {"zh_CN"};
  // Both spellings lead to zh_CN, which is the form seen in the engine calls; the records show
  // zh-CN.
  engine.script().equivalents = {{"zh_CN", "zh_CN"}, {"zh-CN", "zh_CN"}};
  // A value here makes the command finish with finalizeAndFinish at that time; nullopt makes it
  // finish through the end of input instead.
  engine.script().analyzer.lastSampleSeconds = 1.0;
  // The stated duration and the 65 s that follow from the frames differ on purpose of comparison:
  // 65.4321 in a record shows that the stated one was used.
  media.script().containerDuration = 65.4321;
  media.script().sampleRate = 16000;
  media.script().length = 16000 * 65;
}

Record preparing() {
  Record r;
  r["type"] = "status";
  r["stage"] = "preparing";
  r["locale"] = "zh-CN";
  r["message"] = "正在准备本地语音识别 (zh-CN)…";
  return r;
}

// Takes the duration unrounded, unlike done(), which expects it rounded to two places.
Record transcribing(double duration) {
  Record r;
  r["type"] = "status";
  r["stage"] = "transcribing";
  r["locale"] = "zh-CN";
  r["duration"] = duration;
  r["progress"] = 0.0;
  r["message"] = "正在离线转写音频…";
  return r;
}

Record downloading(double progress, const std::string& message) {
  Record r;
  r["type"] = "status";
  r["stage"] = "downloading_model";
  r["progress"] = progress;
  r["locale"] = "zh-CN";
  r["message"] = message;
  return r;
}

Record segmentObject(double start, double end, const std::string& text) {
  Record r;
  r["start"] = start;
  r["end"] = end;
  r["text"] = text;
  return r;
}

Record segment(double start, double end, const std::string& text,
               double progress) {
  Record r;
  r["type"] = "segment";
  r["start"] = start;
  r["end"] = end;
  r["text"] = text;
  r["progress"] = progress;
  return r;
}

// The text is the cleaned segment texts joined by line breaks, and the segments are objects
// without type or progress.
Record done(double duration, const std::string& text,
            std::vector<Record> segments) {
  Record r;
  r["type"] = "done";
  r["locale"] = "zh-CN";
  r["duration"] = duration;
  r["text"] = text;
  // Set as an array before the loop, so that a run without segments is compared with an empty list
  // and not with a missing key.
  r["segments"] = Record::array();
  for (Record& s : segments) r["segments"].push_back(std::move(s));
  return r;
}

Record error(const std::string& code, const std::string& message) {
  Record r;
  r["type"] = "error";
  r["code"] = code;
  r["message"] = message;
  return r;
}

SpeechResult finalResult(std::string text, double start, double duration) {
  return SpeechResult{true, std::move(text), start, duration};
}

class TranscribeCommandTest : public ::testing::Test {
 protected:
  TranscribeCommandTest() {
    scriptDefaults(engine_, media_);
    // The one path that exists is the one run() passes.
    platform_.script().existingPaths = std::vector<std::string>{"clips/in.wav"};
  }

  ~TranscribeCommandTest() override {
    // Threads the command started use out_; they must be done before it
    // goes. A collector runs from makeAnalyzer on until its stream ends.
    if (log_->contains("engine.makeAnalyzer")) {
      for (const auto& t : engine_.transcribers()) {
        // After a failed analysis the stream may still be open, and awaitEnd would then wait for
        // good. Where the run already ended the stream, this finish is a repeat.
        t->channel().finish();
        t->stream().awaitEnd();
      }
    }
    // The progress poller ends by dropping its hold on the progress.
    if (auto progress = engine_.lastProgress()) progress->awaitReleased();
  }

  ExitStatus run(std::optional<std::string> locale = "zh_CN") {
    return handleTranscribe(services_, out_, "clips/in.wav", locale);
  }

  // A download whose progress stays at 0 and which returns, or fails with
  // `error`, after the poller's second round.
  void scriptDownload(std::optional<ScriptedError> error) {
    // The model is supported but not yet installed, which sends the command through an
    // installation request before it transcribes.
    engine_.script().assetStatus = AssetStatus::kSupported;
    scripted::InstallationScript& installation = engine_.script().installation;
    installation.request = InstallationRequestMode::kRequest;
    installation.progress = {scripted::ProgressStep{0, 1}};
    installation.downloadWaitsFor = DownloadWait::kReads;
    // The wait is counted in reads of the progress and not in time, so the 0% record is written
    // before the download ends, however the threads are scheduled.
    installation.downloadAfterReads = 3;
    installation.downloadError = std::move(error);
  }

  std::vector<Record> records() const { return testing::orderedJsonLines(sink_.lines()); }

  // Declared first because the sink and the scripted parts below copy this pointer in their
  // initializers, and members are initialised in order of declaration.
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  LoggingSink sink_{log_};
  JsonLineWriter out_{&sink_};
  ScriptedEngine engine_{{}, log_};
  ScriptedPlatform platform_{{}, log_};
  ScriptedMediaReader media_{{}, log_};
  // Built from the three scripted parts, so it has to follow them.
  Services services_{platform_, engine_, media_};
};

TEST_F(TranscribeCommandTest, SuccessWritesTheRecordsInOrder) {
  engine_.script().analyzer.lastSampleSeconds = 4.5;
  // These results arrive when the analysis is finalized. The draft and the blank one leave no
  // trace, neither as a record nor as an empty line in the done text.
  engine_.script().analyzer.finalizeResults = {
      SpeechResult{false, "草稿", 0, 1},
      finalResult("你好 ，", 0, 1.5),
      finalResult("  ", 1.5, 1),
      finalResult("世界", 1.5, 2.25),
      finalResult("再见 。", 3.75, 0.75),
  };
  EXPECT_EQ(run(), ExitStatus::kSuccess);

  // Progress is the segment's end over the exact duration: 1.5 / 65.4321 = 0.0229 gives 0.023,
  // 3.75 gives 0.057 and 4.5 gives 0.069. The done record carries 65.43.
  EXPECT_THAT(
      records(),
      ElementsAre(preparing(), transcribing(65.4321),
                  segment(0, 1.5, "你好，", 0.023),
                  segment(1.5, 3.75, "世界", 0.057),
                  segment(3.75, 4.5, "再见。", 0.069),
                  done(65.43, "你好，\n世界\n再见。",
                       {segmentObject(0, 1.5, "你好，"),
                        segmentObject(1.5, 3.75, "世界"),
                        segmentObject(3.75, 4.5, "再见。")})));
  // The duration is asked for before the transcribing record because that record contains it, and
  // the file is opened only afterwards. finalizeAndFinish receives 4.5, the last sample time
  // scripted above.
  EXPECT_THAT(
      callsTo(*log_, {"engine.", "request.", "analyzer.", "platform.", "media.",
                      "output."}),
      ElementsAre("engine.isAvailable", "platform.fileExists:clips/in.wav",
                  "engine.supportedLocales", "engine.installedLocales",
                  "engine.supportedLocale:zh_CN", "output.record:status:preparing",
                  "engine.makeTranscriber:zh_CN;audioTimeRange",
                  "engine.assetStatus:zh_CN", "media.containerDuration:clips/in.wav",
                  "output.record:status:transcribing",
                  "media.openAudioFile:clips/in.wav",
                  "engine.makeAnalyzer:zh_CN", "analyzer.analyzeSequence",
                  "analyzer.finalizeAndFinish:4.5", "output.record:segment",
                  "output.record:segment", "output.record:segment",
                  "output.record:done"));
  const std::optional<AnalyzerOptions> options = engine_.lastAnalyzerOptions();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->priority, AnalyzerPriority::kUserInitiated);
  EXPECT_EQ(options->modelRetention, ModelRetention::kWhileInUse);

  // The transcriber made for the locale is the one the model and the
  // analyzer are asked about, and the opened file is the one analysed.
  ASSERT_EQ(engine_.transcribers().size(), 1u);
  const std::shared_ptr<SpeechTranscriber> transcriber = engine_.transcribers()[0];
  // One list comes from the question about the model's status, the other from making the analyzer.
  ASSERT_EQ(engine_.moduleLists().size(), 2u);
  for (const ModuleList& modules : engine_.moduleLists()) {
    EXPECT_THAT(modules, ElementsAre(transcriber));
  }
  // A stated duration needs no look into the file, so the only opening is the one for the
  // analysis.
  ASSERT_EQ(media_.opened().size(), 1u);
  EXPECT_EQ(engine_.analysedAudio(), media_.opened()[0]);
}

TEST_F(TranscribeCommandTest, SegmentsAreWrittenWhileTheAnalysisRuns) {
  // analyzeSequence returns only once the collector has dealt with its
  // results, which it can only do when it was started before the analysis.
  engine_.script().analyzer.results = {finalResult("一", 0, 1), finalResult("二", 1, 1)};
  // If the collector were started only after the analysis, this wait would not end and the test
  // would hang rather than fail.
  engine_.script().analyzer.awaitReader = true;
  // Without a last sample time there is no point to finalize at, so the finishing call has to be
  // the one through the end of input.
  engine_.script().analyzer.lastSampleSeconds = std::nullopt;
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  EXPECT_THAT(engineCalls(*log_), Contains("analyzer.finalizeAndFinishThroughEndOfInput"));
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(65.4321),
                          segment(0, 1, "一", 0.015), segment(1, 2, "二", 0.031),
                          done(65.43, "一\n二",
                               {segmentObject(0, 1, "一"),
                                segmentObject(1, 2, "二")})));
}

TEST_F(TranscribeCommandTest, NoSpeechGivesAnEmptyDoneRecord) {
  // Hearing nothing is still a success: the done record has the full duration, an empty text and
  // an empty list.
  engine_.script().analyzer.lastSampleSeconds = std::nullopt;
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     done(65.43, "", {})));
}

TEST_F(TranscribeCommandTest, DurationIsExactWhileTranscribingAndRoundedWhenDone) {
  struct Case {
    std::optional<double> stated;
    double sampleRate;
    std::int64_t frames;
    double duration;
    double doneDuration;
    double progress;
  };
  // The segment ends at 2, so its progress is 2 / 7.996 = 0.2501, rounded to 0.25, and 2 / 65.4321
  // = 0.0306, rounded to 0.031. In the last case the rate of 0 rules out the frames as well, and
  // the duration of 0 must not be divided by.
  static const Case kCases[] = {
      {7.996, 16000, 0, 7.996, 8.0, 0.25},
      {65.4321, 16000, 0, 65.4321, 65.43, 0.031},
      // Nothing usable: 0 everywhere, and progress 0.
      {std::nullopt, 0, 16000, 0.0, 0.0, 0.0},
  };
  for (const Case& c : kCases) {
    // Sink, engine, platform and reader are made anew per case, so the records of one run cannot
    // mix with those of another.
    StringLineSink sink;
    JsonLineWriter out(&sink);
    ScriptedEngine engine;
    ScriptedPlatform platform;
    ScriptedMediaReader media;
    scriptDefaults(engine, media);
    engine.script().supportedLocales = {"zh_CN"};
    // Nothing is installed and no locale is passed below, so the choice has to come from the
    // supported list; the records name zh-CN all the same.
    engine.script().installedLocales.clear();
    platform.script().existingPaths = std::vector<std::string>{"a.wav"};
    media.script().containerDuration = c.stated;
    media.script().sampleRate = c.sampleRate;
    media.script().length = c.frames;
    engine.script().analyzer.finalizeResults = {finalResult("字", 0, 2)};
    Services services{platform, engine, media};
    EXPECT_EQ(handleTranscribe(services, out, "a.wav", std::nullopt),
              ExitStatus::kSuccess);
    const std::vector<Record> written = testing::orderedJsonLines(sink.lines());
    EXPECT_THAT(written,
                ElementsAre(preparing(), transcribing(c.duration),
                            segment(0, 2, "字", c.progress),
                            done(c.doneDuration, "字",
                                 {segmentObject(0, 2, "字")})))
        << c.duration;
  }
}

TEST_F(TranscribeCommandTest, UnavailableComesBeforeTheFileTest) {
  engine_.script().available = false;
  // The file is missing too, so the single error record shows which test comes first.
  platform_.script().existingPaths = std::vector<std::string>{};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(error("unavailable",
                                "当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别")));
  // The full main-thread log is compared, without a filter, which shows that neither the file nor
  // the locales were asked about.
  EXPECT_THAT(log_->mainThreadCalls(),
              ElementsAre(RecordedCall{"engine.isAvailable", ""},
                          RecordedCall{"output.record", "error"}));
}

TEST_F(TranscribeCommandTest, MissingFileIsTheOnlyRecord) {
  // A set but empty list means that no path exists.
  platform_.script().existingPaths = std::vector<std::string>{};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(error("file_not_found", "找不到待转录的音频文件")));
  EXPECT_THAT(log_->mainThreadCalls(),
              ElementsAre(RecordedCall{"engine.isAvailable", ""},
                          RecordedCall{"platform.fileExists", "clips/in.wav"},
                          RecordedCall{"output.record", "error"}));
}

TEST_F(TranscribeCommandTest, NoLocaleIsTheOnlyRecord) {
  // All three sources of a locale are emptied, so neither the requested xx-YY nor a fallback can
  // be resolved.
  engine_.script().supportedLocales.clear();
  engine_.script().installedLocales.clear();
  engine_.script().equivalents.clear();
  EXPECT_EQ(run("xx-YY"), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(error("unsupported_locale",
                                           "当前系统未找到可用的语音识别语言模型")));
  const std::vector<std::string> calls = engineCalls(*log_);
  ASSERT_FALSE(calls.empty());
  // en-US is the last candidate tried before the command gives up. No preparing record is written,
  // since that record needs a locale.
  EXPECT_EQ(calls.back(), "engine.supportedLocale:en-US");
  EXPECT_THAT(calls, Not(Contains("engine.makeTranscriber:xx-YY;audioTimeRange")));
  EXPECT_THAT(mediaCalls(*log_), IsEmpty());
}

TEST_F(TranscribeCommandTest, ModelFailureFollowsThePreparingRecord) {
  // The locale is found, so the preparing record is already out when the model is refused.
  engine_.script().assetStatus = AssetStatus::kUnsupported;
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          error("asset_install_failed",
                                "语音模型准备失败：当前系统不支持语言模型：zh-CN")));
  // The model is settled before the audio is touched, so not even the duration has been asked for.
  EXPECT_THAT(mediaCalls(*log_), IsEmpty());
}

TEST_F(TranscribeCommandTest, DownloadFailureFollowsTheDownloadRecords) {
  scriptDownload(ScriptedError{"下载中断", "", 0});
  EXPECT_EQ(run(), ExitStatus::kFailure);
  // The first download record announces the download and the second comes from the poller. Further
  // reads of 0% add no record, which keeps the list fixed. The error's own text follows the common
  // prefix.
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          downloading(0, "首次使用该语言，正在下载系统离线语音模型…"),
                          downloading(0, "正在下载系统离线语音模型 (0%)…"),
                          error("asset_install_failed",
                                "语音模型准备失败：下载中断")));
  EXPECT_THAT(mediaCalls(*log_), IsEmpty());
}

TEST_F(TranscribeCommandTest, DownloadRecordsComeBetweenPreparingAndTranscribing) {
  scriptDownload(std::nullopt);
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  // A finished download leads on to transcribing without a further status record; no results are
  // scripted, so the done record is empty.
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          downloading(0, "首次使用该语言，正在下载系统离线语音模型…"),
                          downloading(0, "正在下载系统离线语音模型 (0%)…"),
                          transcribing(65.4321), done(65.43, "", {})));
}

TEST_F(TranscribeCommandTest, UnreadableAudioFailsAfterTheTranscribingRecord) {
  // With a stated duration the file is not opened for measuring, so the failed open belongs to the
  // analysis and the transcribing record can still say 2.0.
  media_.script().containerDuration = 2.0;
  media_.script().openError = ScriptedError{"无法读取音频文件（Invalid data）", "", 0};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(2.0),
                          error("transcription_failed",
                                "本地转写失败：无法读取音频文件（Invalid data）")));
  // The file is opened before the analyzer is made, so here no collector was started and the
  // destructor has no stream to end.
  EXPECT_FALSE(log_->contains("engine.makeAnalyzer"));
}

TEST_F(TranscribeCommandTest, AnalysisFailureFollowsTheSegmentsWrittenSoFar) {
  engine_.script().analyzer.results = {finalResult("一", 0, 1)};
  // Makes the failure wait until the collector has dealt with the result; otherwise the segment
  // and the error, coming from different threads, could appear in either order.
  engine_.script().analyzer.awaitReader = true;
  engine_.script().analyzer.analyzeError = ScriptedError{"解码器出错", "", 0};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(65.4321),
                          segment(0, 1, "一", 0.015),
                          error("transcription_failed",
                                "本地转写失败：解码器出错")));
  const std::vector<std::string> calls = engineCalls(*log_);
  ASSERT_FALSE(calls.empty());
  // A failed analysis is not finalized: no finishing call follows it.
  EXPECT_EQ(calls.back(), "analyzer.analyzeSequence");
}

TEST_F(TranscribeCommandTest, FinalizeFailureIsATranscriptionFailure) {
  // Sends the command through the finishing call without a time, which is the one that the last
  // check expects to have failed.
  engine_.script().analyzer.lastSampleSeconds = std::nullopt;
  engine_.script().analyzer.finalizeError = ScriptedError{"无法结束分析", "", 0};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     error("transcription_failed",
                                           "本地转写失败：无法结束分析")));
  const std::vector<std::string> calls = engineCalls(*log_);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "analyzer.finalizeAndFinishThroughEndOfInput");
}

TEST_F(TranscribeCommandTest, StreamErrorIsSeenWhenWaitingForTheCollector) {
  engine_.script().analyzer.finalizeResults = {finalResult("一", 0, 1)};
  // The analysis and the finalizing both succeed here, and only the result stream fails, after its
  // one result. The command therefore learns of it by waiting for the collector, and has to report
  // the error instead of writing a done record.
  engine_.script().analyzer.streamError = ScriptedError{"结果流中断", "", 0};
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     segment(0, 1, "一", 0.015),
                                     error("transcription_failed",
                                           "本地转写失败：结果流中断")));
}

}  // namespace
}  // namespace orvo
