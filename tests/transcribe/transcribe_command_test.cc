#include "transcribe/transcribe_command.h"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/fake_engine.h"
#include "engine/services.h"
#include "output/json_writer.h"
#include "transcribe/fake_media.h"

namespace orvo {
namespace {

using fakes::AudioScript;
using fakes::DownloadScript;
using fakes::FakeEngine;
using fakes::FakeMedia;
using fakes::Journal;
using fakes::ScriptedProgress;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

class FakePlatform final : public Platform {
 public:
  bool exists = true;
  std::vector<std::string> preferred;
  Journal* journal = nullptr;

  OsVersion osVersion() override { return {26, 0, 0}; }
  OsVersion minimumOsVersion() override { return {26, 0, 0}; }
  std::vector<std::string> preferredLanguages() override {
    log("preferredLanguages");
    return preferred;
  }
  bool fileExists(const std::string& path) override {
    log("fileExists:" + path);
    return exists;
  }

 private:
  void log(const std::string& call) {
    if (journal != nullptr) journal->add("platform:" + call);
  }
};

// Keeps the lines and notes each record in the journal by its type and,
// for status records, its stage.
class JournalSink final : public LineSink {
 public:
  explicit JournalSink(Journal* journal) : journal_(journal) {}
  void writeLine(std::string_view line) override {
    const Record r = Record::parse(line);
    std::string entry = "record:" + r["type"].get<std::string>();
    if (r.contains("stage")) entry += ":" + r["stage"].get<std::string>();
    journal_->add(entry);
    lines_.writeLine(line);
  }
  std::vector<std::string> lines() const { return lines_.lines(); }

 private:
  Journal* journal_;
  StringLineSink lines_;
};

Record preparing() {
  Record r;
  r["type"] = "status";
  r["stage"] = "preparing";
  r["locale"] = "zh-CN";
  r["message"] = "正在准备本地语音识别 (zh-CN)…";
  return r;
}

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

Record done(double duration, const std::string& text,
            std::vector<Record> segments) {
  Record r;
  r["type"] = "done";
  r["locale"] = "zh-CN";
  r["duration"] = duration;
  r["text"] = text;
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
    engine_.journal = &journal_;
    platform_.journal = &journal_;
    media_.journal = &journal_;
    engine_.supported = {Locale{"en_US"}, Locale{"zh_CN"}};
    engine_.installed = {Locale{"zh_CN"}};
    media_.stated = 65.4321;
    media_.audio = AudioScript{16000, 16000 * 65};
  }

  ~TranscribeCommandTest() override {
    // Threads the command started use out_; they must be done before it
    // goes. A collector runs from makeAnalyzer on until its stream ends.
    if (std::shared_ptr<fakes::FakeTranscriber> t = engine_.transcriber()) {
      const std::vector<std::string> calls = engine_.calls();
      if (std::find(calls.begin(), calls.end(),
                    "makeAnalyzer:userInitiated+whileInUse") != calls.end()) {
        t->channel().finish();
        t->waitUntilDrained();
      }
    }
    // The progress poller ends by dropping the last hold on its progress.
    engine_.download.reset();
    if (progressGone_.valid()) progressGone_.wait();
  }

  ExitStatus run(std::optional<std::string> locale = "zh_CN") {
    return handleTranscribe(services_, out_, "clips/in.wav", locale);
  }

  // A download whose progress stays at 0 and which returns `result` after
  // the poller's second round.
  void scriptDownload(Status result) {
    auto progress = std::make_shared<ScriptedProgress>(std::vector<double>{0});
    progressGone_ = progress->destroyed();
    engine_.assetStatusAnswer = AssetStatus::kSupported;
    engine_.download = DownloadScript{std::move(progress),
                                      [result](ScriptedProgress& p) {
                                        p.waitForReadings(3);
                                        return result;
                                      }};
  }

  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const std::string& line : sink_.lines()) {
      out.push_back(Record::parse(line));
    }
    return out;
  }

  Journal journal_;
  JournalSink sink_{&journal_};
  JsonLineWriter out_{&sink_};
  FakeEngine engine_;
  FakePlatform platform_;
  FakeMedia media_;
  Services services_{platform_, engine_, media_};
  std::future<void> progressGone_;
};

TEST_F(TranscribeCommandTest, SuccessWritesTheRecordsInOrder) {
  engine_.analysis.analyzeResult = std::optional<double>(4.5);
  engine_.analysis.atFinalize = {
      SpeechResult{false, "草稿", 0, 1},
      finalResult("你好 ，", 0, 1.5),
      finalResult("  ", 1.5, 1),
      finalResult("世界", 1.5, 2.25),
      finalResult("再见 。", 3.75, 0.75),
  };
  EXPECT_EQ(run(), ExitStatus::kSuccess);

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
  EXPECT_THAT(
      journal_.entries(),
      ElementsAre("engine:isAvailable", "platform:fileExists:clips/in.wav",
                  "engine:supportedLocales", "engine:installedLocales",
                  "engine:supportedLocale:zh_CN", "record:status:preparing",
                  "engine:makeTranscriber:zh_CN+audioTimeRange",
                  "engine:assetStatus", "media:containerDuration:clips/in.wav",
                  "record:status:transcribing",
                  "media:openAudioFile:clips/in.wav",
                  "engine:makeAnalyzer:userInitiated+whileInUse",
                  "engine:analyzeSequence", "engine:finalizeAndFinish:4.500000",
                  "record:segment", "record:segment", "record:segment",
                  "record:done"));

  // The transcriber made for the locale is the one the model and the
  // analyzer are asked about, and the opened file is the one analysed.
  const auto transcriber = engine_.transcriber();
  for (const ModuleList& modules : engine_.moduleLists()) {
    EXPECT_THAT(modules, ElementsAre(transcriber));
  }
  ASSERT_EQ(media_.opened().size(), 1u);
  EXPECT_EQ(engine_.analysedAudio(), media_.opened()[0]);
}

TEST_F(TranscribeCommandTest, SegmentsAreWrittenWhileTheAnalysisRuns) {
  // analyzeSequence returns only once the collector has dealt with its
  // results, which it can only do when it was started before the analysis.
  engine_.analysis.whileAnalysing = {finalResult("一", 0, 1),
                                     finalResult("二", 1, 1)};
  engine_.analysis.awaitReader = true;
  engine_.analysis.analyzeResult = std::optional<double>();
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  EXPECT_THAT(engine_.calls(), Contains("finalizeAndFinishThroughEndOfInput"));
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(65.4321),
                          segment(0, 1, "一", 0.015), segment(1, 2, "二", 0.031),
                          done(65.43, "一\n二",
                               {segmentObject(0, 1, "一"),
                                segmentObject(1, 2, "二")})));
}

TEST_F(TranscribeCommandTest, NoSpeechGivesAnEmptyDoneRecord) {
  engine_.analysis.analyzeResult = std::optional<double>();
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     done(65.43, "", {})));
}

TEST_F(TranscribeCommandTest, DurationIsExactWhileTranscribingAndRoundedWhenDone) {
  struct Case {
    std::optional<double> stated;
    AudioScript audio;
    double duration;
    double doneDuration;
    double progress;
  };
  static const Case kCases[] = {
      {7.996, {16000, 0}, 7.996, 8.0, 0.25},
      {65.4321, {16000, 0}, 65.4321, 65.43, 0.031},
      // Nothing usable: 0 everywhere, and progress 0.
      {std::nullopt, {0, 16000}, 0.0, 0.0, 0.0},
  };
  for (const Case& c : kCases) {
    StringLineSink sink;
    JsonLineWriter out(&sink);
    FakeEngine engine;
    FakePlatform platform;
    FakeMedia media;
    engine.supported = {Locale{"zh_CN"}};
    media.stated = c.stated;
    media.audio = c.audio;
    engine.analysis.atFinalize = {finalResult("字", 0, 2)};
    Services services{platform, engine, media};
    EXPECT_EQ(handleTranscribe(services, out, "a.wav", std::nullopt),
              ExitStatus::kSuccess);
    std::vector<Record> written;
    for (const std::string& line : sink.lines()) {
      written.push_back(Record::parse(line));
    }
    EXPECT_THAT(written,
                ElementsAre(preparing(), transcribing(c.duration),
                            segment(0, 2, "字", c.progress),
                            done(c.doneDuration, "字",
                                 {segmentObject(0, 2, "字")})))
        << c.duration;
  }
}

TEST_F(TranscribeCommandTest, UnavailableComesBeforeTheFileTest) {
  engine_.available = false;
  platform_.exists = false;
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(error("unavailable",
                                "当前设备不支持 Apple 本地 SpeechAnalyzer 语音识别")));
  EXPECT_THAT(journal_.entries(),
              ElementsAre("engine:isAvailable", "record:error"));
}

TEST_F(TranscribeCommandTest, MissingFileIsTheOnlyRecord) {
  platform_.exists = false;
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(error("file_not_found", "找不到待转录的音频文件")));
  EXPECT_THAT(journal_.entries(),
              ElementsAre("engine:isAvailable",
                          "platform:fileExists:clips/in.wav", "record:error"));
}

TEST_F(TranscribeCommandTest, NoLocaleIsTheOnlyRecord) {
  engine_.supported.clear();
  engine_.installed.clear();
  EXPECT_EQ(run("xx-YY"), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(error("unsupported_locale",
                                           "当前系统未找到可用的语音识别语言模型")));
  const std::vector<std::string> calls = engine_.calls();
  EXPECT_EQ(calls.back(), "supportedLocale:en-US");
  EXPECT_THAT(calls, Not(Contains("makeTranscriber:xx-YY+audioTimeRange")));
  EXPECT_THAT(media_.calls(), ::testing::IsEmpty());
}

TEST_F(TranscribeCommandTest, ModelFailureFollowsThePreparingRecord) {
  engine_.assetStatusAnswer = AssetStatus::kUnsupported;
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          error("asset_install_failed",
                                "语音模型准备失败：当前系统不支持语言模型：zh-CN")));
  EXPECT_THAT(media_.calls(), ::testing::IsEmpty());
}

TEST_F(TranscribeCommandTest, DownloadFailureFollowsTheDownloadRecords) {
  scriptDownload(Status::Error("下载中断"));
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          downloading(0, "首次使用该语言，正在下载系统离线语音模型…"),
                          downloading(0, "正在下载系统离线语音模型 (0%)…"),
                          error("asset_install_failed",
                                "语音模型准备失败：下载中断")));
  EXPECT_THAT(media_.calls(), ::testing::IsEmpty());
}

TEST_F(TranscribeCommandTest, DownloadRecordsComeBetweenPreparingAndTranscribing) {
  scriptDownload(Status::Ok());
  EXPECT_EQ(run(), ExitStatus::kSuccess);
  EXPECT_THAT(records(),
              ElementsAre(preparing(),
                          downloading(0, "首次使用该语言，正在下载系统离线语音模型…"),
                          downloading(0, "正在下载系统离线语音模型 (0%)…"),
                          transcribing(65.4321), done(65.43, "", {})));
}

TEST_F(TranscribeCommandTest, UnreadableAudioFailsAfterTheTranscribingRecord) {
  media_.stated = 2.0;
  media_.audio.reset();
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(2.0),
                          error("transcription_failed",
                                "本地转写失败：无法读取音频文件（Invalid data）")));
  EXPECT_THAT(engine_.calls(),
              Not(Contains("makeAnalyzer:userInitiated+whileInUse")));
}

TEST_F(TranscribeCommandTest, AnalysisFailureFollowsTheSegmentsWrittenSoFar) {
  engine_.analysis.whileAnalysing = {finalResult("一", 0, 1)};
  engine_.analysis.awaitReader = true;
  engine_.analysis.analyzeResult = Status::Error("解码器出错");
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(),
              ElementsAre(preparing(), transcribing(65.4321),
                          segment(0, 1, "一", 0.015),
                          error("transcription_failed",
                                "本地转写失败：解码器出错")));
  const std::vector<std::string> calls = engine_.calls();
  EXPECT_EQ(calls.back(), "analyzeSequence");
}

TEST_F(TranscribeCommandTest, FinalizeFailureIsATranscriptionFailure) {
  engine_.analysis.analyzeResult = std::optional<double>();
  engine_.analysis.finalizeResult = Status::Error("无法结束分析");
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     error("transcription_failed",
                                           "本地转写失败：无法结束分析")));
  EXPECT_EQ(engine_.calls().back(), "finalizeAndFinishThroughEndOfInput");
}

TEST_F(TranscribeCommandTest, StreamErrorIsSeenWhenWaitingForTheCollector) {
  engine_.analysis.atFinalize = {finalResult("一", 0, 1)};
  engine_.analysis.streamError = Status::Error("结果流中断");
  EXPECT_EQ(run(), ExitStatus::kFailure);
  EXPECT_THAT(records(), ElementsAre(preparing(), transcribing(65.4321),
                                     segment(0, 1, "一", 0.015),
                                     error("transcription_failed",
                                           "本地转写失败：结果流中断")));
}

}  // namespace
}  // namespace orvo
