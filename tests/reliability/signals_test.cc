// SIGINT and SIGTERM, and a caller that goes away. A termination signal
// ends the run soon with one final record and status 1: while the model is
// being prepared "asset_install_failed", otherwise "transcription_failed",
// each naming the signal. A reader that closes standard output mid-run
// ends the tool with status 1, quietly, whichever thread writes next.
//
// The tool is held at a known point (a download or an analysis that waits
// at a scripted gate, a stalled loopback download, a real analysis of a
// long recording) and the signal is sent once a given line has been read.
// The times asserted are generous safety nets, not measurements.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/product_model_test.h"
#include "reliability/stalling_server.h"
#include "reliability/tool_run.h"

namespace orvo::reliability {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kPromptly{3000};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string signalReason(int sig) { return "收到终止信号（" + signalName(sig) + "），已停止"; }

// zh_CN installed; the input in.wav exists and states 2 s.
json baseScript() {
  return json::parse(R"({
    "engine": {"supportedLocales": ["zh_CN"], "installedLocales": ["zh_CN"]},
    "platform": {"existingPaths": ["in.wav"]},
    "media": {"containerDuration": 2, "sampleRate": 16000, "length": 32000}
  })");
}

const std::vector<std::string> kArgs = {"transcribe", "--input", "in.wav", "--locale", "zh_CN"};

json downloadOpening() {
  return {{"type", "status"},
          {"stage", "downloading_model"},
          {"progress", 0.0},
          {"locale", "zh-CN"},
          {"message", "首次使用该语言，正在下载系统离线语音模型…"}};
}

json downloadProgress(double fraction, int percent) {
  return {{"type", "status"},
          {"stage", "downloading_model"},
          {"progress", fraction},
          {"locale", "zh-CN"},
          {"message", "正在下载系统离线语音模型 (" + std::to_string(percent) + "%)…"}};
}

json segment(double start, double end, const std::string& text, double progress) {
  return {
      {"type", "segment"}, {"start", start}, {"end", end}, {"text", text}, {"progress", progress}};
}

// A download that waits at the gate, its fraction stuck at 0.
const char kDownloadAtGate[] = R"({"engine": {"installedLocales": [],
    "assets": {"status": "supported", "installationRequest": "request",
               "progress": [0], "download": {"waitFor": "gate"}}}})";

struct SignalCase {
  const char* name;
  const char* scriptPatch;
  int signal;
  const char* afterLineContaining;
  std::vector<json> lines;  // the final error record is added from `code`
  const char* code;
};

std::vector<SignalCase> signalCases() {
  const char* analysisAtGate = R"({"engine": {"analyzer": {"waitAtGate": true}}})";
  const char* segmentThenGate = R"({"engine": {"analyzer": {"waitAtGate": true,
      "results": [{"text": "你好", "start": 0.5, "duration": 1}]}}})";
  std::vector<SignalCase> cases;
  for (int sig : kTerminationSignals) {
    cases.push_back({"download_waiting",
                     kDownloadAtGate,
                     sig,
                     "(0%)",
                     {preparingRecord("zh-CN"), downloadOpening(), downloadProgress(0, 0)},
                     "asset_install_failed"});
    cases.push_back({"analysis_waiting",
                     analysisAtGate,
                     sig,
                     "\"transcribing\"",
                     {preparingRecord("zh-CN"), transcribingRecord("zh-CN", 2)},
                     "transcription_failed"});
    cases.push_back({"analysis_waiting_after_a_segment",
                     segmentThenGate,
                     sig,
                     "\"segment\"",
                     {preparingRecord("zh-CN"), transcribingRecord("zh-CN", 2),
                      segment(0.5, 1.5, "你好", 0.75)},
                     "transcription_failed"});
  }
  return cases;
}

std::string prefixOf(const std::string& code) {
  return code == "asset_install_failed" ? "语音模型准备失败：" : "本地转写失败：";
}

TEST(SignalTest, ScriptedRunEndsWithOneRecordNamingTheSignal) {
  for (const SignalCase& c : signalCases()) {
    SCOPED_TRACE(std::string(c.name) + " " + signalName(c.signal));
    json script = baseScript();
    script.merge_patch(json::parse(c.scriptPatch));
    const ToolSetup setup = ToolSetup::scripted(script);
    testing::ChildOptions base;
    base.sendSignal = testing::ChildOptions::SignalPlan{c.signal, c.afterLineContaining};

    const ToolRun r = setup.run(kArgs, base);

    ASSERT_TRUE(r.run.signalSent) << r.run;
    EXPECT_TRUE(r.run.exited()) << r.run;
    EXPECT_EQ(r.run.exitCode, 1) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_LT(r.run.signalToExit, kPromptly) << r.run;
    std::vector<json> expected = c.lines;
    expected.push_back(errorRecord(c.code, prefixOf(c.code) + signalReason(c.signal)));
    EXPECT_TRUE(recordsMatch(r.lines, expected)) << r.run;
  }
}

// The caller stops reading (its end stays open) while the tool has many
// lines to write: the pipe, shrunk to one page, fills and a write blocks
// holding the line. A termination signal still ends the run within a
// second with status 1; the final record is written only when it fits
// without waiting, so whatever the tool wrote is a prefix of whole records.
TEST(SignalTest, SignalEndsTheRunWhileStandardOutputIsFull) {
  json manyResults = json::array();
  for (int i = 0; i < 3000; ++i) {
    manyResults.push_back(
        {{"text", "第" + std::to_string(i) + "段"}, {"start", i * 0.0005}, {"duration", 0.0005}});
  }
  for (int sig : kTerminationSignals) {
    SCOPED_TRACE(signalName(sig));
    json script = baseScript();
    script.merge_patch({{"engine", {{"analyzer", {{"waitAtGate", true}, {"results", manyResults}}}}}});
    const ToolSetup setup = ToolSetup::scripted(script);
    testing::ChildOptions base;
    base.stdoutPipeSize = 4096;
    base.stopReadingAfterLines = 2;  // preparing, transcribing
    // Long enough for the segment records to fill the pipe.
    base.sendSignal = testing::ChildOptions::SignalPlan{sig, "\"transcribing\"", milliseconds(300)};

    const ToolRun r = setup.run(kArgs, base);

    ASSERT_TRUE(r.run.signalSent) << r.run;
    EXPECT_TRUE(r.run.exited()) << r.run;
    EXPECT_EQ(r.run.exitCode, 1) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_LT(r.run.signalToExit, milliseconds(1500)) << r.run;
    ASSERT_GE(r.lines.size(), 10u) << r.run;  // the pipe was full
    EXPECT_EQ(r.lines[0], preparingRecord("zh-CN"));
    EXPECT_EQ(r.lines[1], transcribingRecord("zh-CN", 2));
    for (std::size_t i = 2; i < r.lines.size(); ++i) {
      EXPECT_EQ(r.lines[i].value("type", ""), "segment") << r.lines[i].dump();
    }
    // A line cut short by the end is the only thing that may follow.
    const std::size_t lastFeed = r.run.stdoutText.rfind('\n');
    EXPECT_LT(r.run.stdoutText.size() - lastFeed - 1, 4096u) << r.run;
  }
}

// A signal in the first milliseconds of the process, before it has
// written anything: the process blocks the signals before any library
// initialiser runs (the delays count from then; before it only the dynamic
// loader runs, and only the caller can shield that), so the run still ends
// with one final record. Before the first record the
// run is choosing its input and locale; the signal's error follows the
// first record the run writes (there is no final record that could come
// alone and stand for a signal).
TEST(SignalTest, EarlySignalEndsWithAValidSequence) {
  const int delaysMs[] = {0, 1, 2, 5, 10, 20, 40};
  for (const Tool tool : {Tool::kScripted, Tool::kProduct}) {
    if (tool == Tool::kProduct && librivoxSamples().empty()) continue;
    for (int sig : kTerminationSignals) {
      for (int delay : delaysMs) {
        SCOPED_TRACE(::testing::Message() << tool << " " << signalName(sig) << " after " << delay
                                          << " ms");
        const ToolSetup setup = tool == Tool::kScripted ? ToolSetup::scripted(baseScript())
                                                        : ToolSetup::product();
        std::string input = "in.wav";
        std::string locale = "zh-CN";
        if (tool == Tool::kProduct) {
          input = makeToneWav(setup.dir(), "in.wav", 0.5);
          locale = "en-US";
        }
        testing::ChildOptions base;
        base.sendSignal = testing::ChildOptions::SignalPlan{sig, "", milliseconds(delay), true};

        const ToolRun r = setup.run({"transcribe", "--input", input, "--locale", locale}, base);

        if (!r.run.signalSent) continue;  // the run was over first
        ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
        EXPECT_EQ(r.run.stderrText, "") << r.run;
        EXPECT_LT(r.run.signalToExit, milliseconds(1500)) << r.run;
        const json& last = r.lines.back();
        if (last.value("type", "") == "done") continue;  // finished before the signal
        EXPECT_EQ(r.lines.front(), preparingRecord(locale)) << r.run;
        const std::string reason = signalReason(sig);
        if (r.lines.size() == 2) {
          EXPECT_EQ(last, errorRecord("asset_install_failed", "语音模型准备失败：" + reason));
        } else {
          EXPECT_EQ(last, errorRecord("transcription_failed", "本地转写失败：" + reason));
        }
      }
    }
  }
}

// check answers with its record even when a signal comes while it runs:
// its record is its whole run, and nothing follows it.
TEST(SignalTest, EarlySignalDuringCheck) {
  for (int sig : kTerminationSignals) {
    for (int delay : {0, 1, 2, 5, 10}) {
      SCOPED_TRACE(::testing::Message() << signalName(sig) << " after " << delay << " ms");
      const ToolSetup setup = ToolSetup::scripted(baseScript());
      testing::ChildOptions base;
      base.sendSignal = testing::ChildOptions::SignalPlan{sig, "", milliseconds(delay), true};

      const ToolRun r = setup.run({"check"}, base);

      EXPECT_TRUE(r.run.exited()) << r.run;
      EXPECT_EQ(r.run.exitCode, 0) << r.run;
      EXPECT_EQ(r.run.stderrText, "") << r.run;
      ASSERT_EQ(r.lines.size(), 1u) << r.run;
      EXPECT_EQ(r.lines[0]["available"], true) << r.run;
    }
  }
}

// The reader closes its end after `closeAfter` lines while the tool still
// has lines to write: the main thread (its download, waiting for a file,
// is let go only once the reader has gone), the progress poller or the
// result collector (while the main thread waits at a gate).
TEST(ReaderGoneTest, ScriptedRunEndsWithStatusOneWhicheverThreadWrites) {
  testing::ScopedTempDir release;
  const std::string releaseFile = release.file("download may end");
  json manyResults = json::array();
  for (int i = 0; i < 3000; ++i) {
    manyResults.push_back(
        {{"text", "第" + std::to_string(i) + "段"}, {"start", i * 0.0005}, {"duration", 0.0005}});
  }
  json risingProgress = json::array();
  for (int i = 0; i <= 100; ++i) {
    risingProgress.push_back({{"fraction", i / 100.0}, {"reads", 2}});
  }
  const auto download = [](const json& progress, const json& waitFor) {
    return json{{"engine",
                 {{"installedLocales", json::array()},
                  {"assets",
                   {{"status", "supported"},
                    {"installationRequest", "request"},
                    {"progress", progress},
                    {"download", {{"waitFor", waitFor}}}}}}}};
  };

  struct Case {
    const char* name;
    json patch;
    int closeAfter;
  };
  const Case kCases[] = {
      // preparing, the opening record and 0 %; then the transcribing record.
      {"main_thread_writes_next", download(json::array({0}), {{"file", releaseFile}}), 3},
      {"poller_writes_during_a_download", download(risingProgress, "gate"), 3},
      {"collector_writes_during_an_analysis",
       {{"engine", {{"analyzer", {{"waitAtGate", true}, {"results", manyResults}}}}}},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json script = baseScript();
    script.merge_patch(c.patch);
    const ToolSetup setup = ToolSetup::scripted(script);
    testing::ChildOptions base;
    base.closeStdoutAfterLines = c.closeAfter;
    int seen = 0;
    base.onLine = [&](std::string_view) {
      if (++seen == c.closeAfter) writeBytes(releaseFile, "");
    };

    const ToolRun r = setup.run(kArgs, base);

    ASSERT_TRUE(r.run.stdoutClosed) << r.run;
    EXPECT_TRUE(r.run.exited()) << r.run;
    EXPECT_EQ(r.run.exitCode, 1) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_LT(r.run.stdoutClosedToExit, kPromptly) << r.run;
    EXPECT_GE(r.lines.size(), static_cast<std::size_t>(c.closeAfter)) << r.run;
    if (!r.lines.empty()) {
      EXPECT_EQ(r.lines.front(), preparingRecord("zh-CN")) << r.run;
    }
    std::filesystem::remove(releaseFile);
  }
}

class ProductSignalTest : public ProductModelTest {};

// A real analysis of a 25 s recording is under way (several decoder
// threads) when the signal comes.
TEST_F(ProductSignalTest, SignalDuringARealAnalysis) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "long.wav", 1);
  for (int sig : kTerminationSignals) {
    SCOPED_TRACE(signalName(sig));
    const ToolSetup setup = ToolSetup::product();
    testing::ChildOptions base;
    base.sendSignal = testing::ChildOptions::SignalPlan{sig, "\"transcribing\"", milliseconds(300)};

    const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, base);

    ASSERT_TRUE(r.run.signalSent) << r.run;
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.exitCode, 1) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_LT(r.run.signalToExit, kPromptly) << r.run;
    ASSERT_GE(r.lines.size(), 3u) << r.run;
    EXPECT_EQ(r.lines[0], preparingRecord("en-US"));
    EXPECT_EQ(r.lines[1].value("stage", ""), "transcribing");
    for (std::size_t i = 2; i + 1 < r.lines.size(); ++i) {
      EXPECT_EQ(r.lines[i].value("type", ""), "segment") << r.lines[i].dump();
    }
    EXPECT_EQ(r.lines.back(),
              errorRecord("transcription_failed", "本地转写失败：" + signalReason(sig)));
    EXPECT_EQ(setup.storeNames(), std::vector<std::string>{});
  }
}

// Whether another process could take the lock on `path` now.
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A model download from a loopback server that stalls half-way. The
// signal ends the run with "asset_install_failed"; the store keeps only
// what a later run can resume from: no model folder, no temporary folder,
// no lock held, and the model is not installed.
TEST_F(ProductSignalTest, SignalDuringAStalledModelDownload) {
  constexpr std::size_t kAnnounced = 1000000;
  constexpr std::size_t kSent = 400000;
  StallingHttpServer server(kAnnounced, kSent);
  ASSERT_TRUE(server.running());
  const std::string sha256(64, 'a');
  const json entry = {{"locale", "en-GB"},
                      {"url", server.url("/en-gb.tar.gz")},
                      {"sha256", sha256},
                      {"size", kAnnounced},
                      {"acousticModel", "model/am"},
                      {"languageModel", "model/lm.bin"},
                      {"dictionary", "model/dict"}};
  for (int sig : kTerminationSignals) {
    SCOPED_TRACE(signalName(sig));
    const ToolSetup setup = ToolSetup::product(json::array({entry}));
    const std::string input = makeToneWav(setup.dir(), "in.wav", 0.5);
    testing::ChildOptions base;
    // Long enough for the first bytes to arrive.
    base.sendSignal =
        testing::ChildOptions::SignalPlan{sig, "\"downloading_model\"", milliseconds(800)};

    const ToolRun r = setup.run({"transcribe", "--locale", "en-GB", "--input", input}, base);

    ASSERT_TRUE(r.run.signalSent) << r.run;
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_LT(r.run.signalToExit, kPromptly) << r.run;
    ASSERT_GE(r.lines.size(), 3u) << r.run;
    std::vector<json> expected = {preparingRecord("en-GB")};
    for (std::size_t i = 1; i + 1 < r.lines.size(); ++i) {
      expected.push_back({{"type", "status"},
                          {"stage", "downloading_model"},
                          {"progress", r.lines[i].value("progress", -1.0)},
                          {"locale", "en-GB"},
                          {"message", i == 1 ? "re:首次使用该语言，正在下载系统离线语音模型…"
                                             : "re:正在下载系统离线语音模型 \\([0-9]+%\\)…"}});
    }
    expected.push_back(
        errorRecord("asset_install_failed", "语音模型准备失败：" + signalReason(sig)));
    EXPECT_TRUE(recordsMatch(r.lines, expected)) << r.run;

    // Only the resumable download (and the reservation) may stay.
    for (const std::string& name : setup.storeNames()) {
      EXPECT_TRUE(name == sha256 + ".part" || name == "reservations.json")
          << "left in the store: " << name;
      EXPECT_TRUE(lockIsFree(setup.storeDir() + "/" + name)) << "still locked: " << name;
    }
    const ToolRun check = setup.run({"check"});
    ASSERT_EQ(check.lines.size(), 1u) << check.run;
    EXPECT_EQ(check.lines[0]["installedLocales"], json::array({"en-US"})) << check.run;
  }
  EXPECT_EQ(server.requests(), 3);
}

// The reader goes away during a real analysis: the next segment record
// cannot be written and the tool ends.
TEST_F(ProductSignalTest, ReaderGoneDuringARealAnalysis) {
  testing::ScopedTempDir media;
  const std::string input = makeLongSpeechWav(media, "long.wav", 1);
  const ToolSetup setup = ToolSetup::product();
  testing::ChildOptions base;
  base.closeStdoutAfterLines = 3;  // preparing, transcribing, the first segment

  const ToolRun r = setup.run({"transcribe", "--locale", "en-US", "--input", input}, base);

  ASSERT_TRUE(r.run.stdoutClosed) << r.run;
  EXPECT_TRUE(r.run.exited()) << r.run;
  EXPECT_EQ(r.run.exitCode, 1) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_LT(r.run.stdoutClosedToExit, milliseconds(20000)) << r.run;
}

}  // namespace
}  // namespace orvo::reliability
