/*
 * Checks which engine calls ensureAssetsInstalled makes for each asset status, which errors it
 * returns, and which records it and its background progress poller write. The engine is scripted:
 * a download returns only after the poller has begun a set number of readings, which fixes the
 * interleaving without timing guesses. The poller can outlive the call, so a test that starts one
 * waits for its onEnd hook before it inspects the final records or lets the sink and writer go.
 */
#include "assets/asset_installer.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "output/json_writer.h"
#include "scripted/scripted_engine.h"
#include "support/json_lines.h"

namespace orvo {
namespace {

using scripted::DownloadWait;
using scripted::InstallationRequestMode;
using scripted::ProgressStep;
using scripted::ScriptedEngine;
using scripted::ScriptedError;
using scripted::ScriptedTranscriber;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The engine's calls from the main thread, as "name" or "name:arg".
std::vector<std::string> calls(ScriptedEngine& engine) {
  // Leaving out other threads keeps these lists exact: the poller's readings happen in the
  // background and would otherwise turn up in varying numbers.
  return scripted::callTexts(engine.log().mainThreadCalls());
}

// A download whose progress answers `fractions`, one per reading with the
// last one repeating, and which returns (or fails with `error`) once the
// poller has begun `readings` readings.
void scriptDownload(ScriptedEngine& engine, const std::vector<double>& fractions,
                    int readings, std::optional<ScriptedError> error = std::nullopt) {
  // Any status that leads to a download would do here; kInstalled would end the call before a
  // request is made.
  engine.script().assetStatus = AssetStatus::kSupported;
  scripted::InstallationScript& installation = engine.script().installation;
  installation.request = InstallationRequestMode::kRequest;
  installation.progress.clear();
  for (double fraction : fractions) installation.progress.push_back(ProgressStep{fraction, 1});
  // The download is tied to the count of readings, not to time, so the poller is known to have got
  // that far when the call returns.
  installation.downloadWaitsFor = DownloadWait::kReads;
  installation.downloadAfterReads = readings;
  installation.downloadError = std::move(error);
}

constexpr char kOpening[] = "首次使用该语言，正在下载系统离线语音模型…";

// The identifier is expected as "zh-CN" although the tests pass in "zh_CN": records show the
// hyphenated form.
Record openingRecord() {
  Record r;
  r["type"] = "status";
  r["stage"] = "downloading_model";
  r["progress"] = 0.0;
  r["locale"] = "zh-CN";
  r["message"] = kOpening;
  return r;
}

// Percentage and progress are separate parameters because the poller takes them from two different
// readings, so they need not agree.
Record pollerRecord(int percent, double progress) {
  Record r;
  r["type"] = "status";
  r["stage"] = "downloading_model";
  r["progress"] = progress;
  r["locale"] = "zh-CN";
  r["message"] =
      "正在下载系统离线语音模型 (" + std::to_string(percent) + "%)…";
  return r;
}

// Holds one engine, one sink and one end signal per test. The signal is a promise that can be set
// only once, so a test may start at most one poller through options().
class AssetInstallerTest : public ::testing::Test {
 protected:
  ~AssetInstallerTest() override {
    // A started poller uses out_, so it must be gone before out_ is.
    if (pollerStarted()) pollerEnded_.wait();
  }

  // Hooks that let the test wait for the poller's end; `interval` is the
  // pause between readings.
  ProgressPollerOptions options(std::chrono::nanoseconds interval =
                                    std::chrono::milliseconds(1)) {
    ProgressPollerOptions o;
    o.interval = interval;
    // The hook owns a share of the promise, so the promise stays alive while the poller is still
    // inside set_value, even if the fixture is already being destroyed.
    o.onEnd = [ended = ended_] { ended->set_value(); };
    return o;
  }

  Status install(const ProgressPollerOptions& o) {
    return ensureAssetsInstalled(engine_, out_, transcriber_, locale_, o);
  }
  Status install() { return install(options()); }

  // The opening record serves as the sign that a poller exists; the paths that end without a
  // download write no records at all.
  bool pollerStarted() const {
    for (const Record& r : records()) {
      if (r == openingRecord()) return true;
    }
    return false;
  }

  void waitForPollerEnd() { pollerEnded_.wait(); }

  std::vector<Record> records() const { return testing::orderedJsonLines(sink_.lines()); }

  StringLineSink sink_;
  JsonLineWriter out_{&sink_};
  ScriptedEngine engine_;
  Locale locale_{"zh_CN"};
  // Must stay below engine_ and locale_, since its initialiser uses both and members are
  // initialised in order of declaration.
  std::shared_ptr<SpeechTranscriber> transcriber_ = std::make_shared<ScriptedTranscriber>(
      locale_, TranscriberOptions{true}, engine_.sharedLog());

 private:
  std::shared_ptr<std::promise<void>> ended_ =
      std::make_shared<std::promise<void>>();
  // Shared, so that a test body and the destructor can both wait on it. It must follow ended_,
  // from which it is made.
  std::shared_future<void> pollerEnded_ = ended_->get_future().share();
};

TEST_F(AssetInstallerTest, InstalledModelAsksNothingMoreAndWritesNothing) {
  engine_.script().assetStatus = AssetStatus::kInstalled;
  EXPECT_TRUE(install().ok());
  EXPECT_THAT(calls(engine_), ElementsAre("engine.assetStatus:zh_CN"));
  EXPECT_THAT(sink_.lines(), IsEmpty());
  // Only the status query received a module list, and it held just the transcriber.
  ASSERT_EQ(engine_.moduleLists().size(), 1u);
  EXPECT_THAT(engine_.moduleLists()[0], ElementsAre(transcriber_));
}

// The error text uses the hyphenated identifier, while the engine is asked with the caller's
// "zh_CN".
TEST_F(AssetInstallerTest, UnsupportedLocaleFailsWithTheToolsOwnError) {
  engine_.script().assetStatus = AssetStatus::kUnsupported;
  const Status s = install();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.description(), "当前系统不支持语言模型：zh-CN");
  EXPECT_EQ(s.domain(), "OrvoSpeechTranscriber");
  EXPECT_EQ(s.code(), 1002);
  EXPECT_THAT(calls(engine_), ElementsAre("engine.assetStatus:zh_CN"));
  EXPECT_THAT(sink_.lines(), IsEmpty());
}

TEST(AssetReservationTest, ReservesOnlyWhenNoReservedLocaleMatches) {
  struct Case {
    AssetStatus status;
    std::vector<std::string> reserved;
    bool reserves;
  };
  // Matching ignores case and the kind of separator but needs the same parts: "ZH_cn" counts as
  // zh_CN, while "zh" and "zh-Hans-CN" do not and lead to a new reservation. A model already
  // downloading follows the same rule.
  static const Case kCases[] = {
      {AssetStatus::kSupported, {}, true},
      {AssetStatus::kSupported, {"ZH_cn"}, false},
      {AssetStatus::kSupported, {"zh-CN"}, false},
      {AssetStatus::kSupported, {"en_US", "zh-cn"}, false},
      {AssetStatus::kSupported, {"en-US"}, true},
      {AssetStatus::kSupported, {"zh"}, true},
      {AssetStatus::kSupported, {"zh-Hans-CN"}, true},
      {AssetStatus::kDownloading, {}, true},
      {AssetStatus::kDownloading, {"zh_cn"}, false},
  };
  for (const Case& c : kCases) {
    const std::string label = ::testing::PrintToString(c.reserved) +
                              " status " +
                              std::to_string(static_cast<int>(c.status));
    StringLineSink sink;
    JsonLineWriter out(&sink);
    ScriptedEngine engine;
    engine.script().assetStatus = c.status;
    engine.script().reservedLocales = c.reserved;
    auto transcriber = std::make_shared<ScriptedTranscriber>(
        Locale{"zh_CN"}, TranscriberOptions{true}, engine.sharedLog());

    // No request comes back: nothing to download, success, no record.
    EXPECT_TRUE(
        ensureAssetsInstalled(engine, out, transcriber, Locale{"zh_CN"}).ok())
        << label;
    // The order matters too: the reservation, if one is made, comes after the lookup and before
    // the installation request.
    std::vector<std::string> expected = {"engine.assetStatus:zh_CN",
                                         "engine.reservedLocales"};
    if (c.reserves) expected.push_back("engine.reserve:zh_CN");
    expected.push_back("engine.assetInstallationRequest:zh_CN");
    EXPECT_EQ(calls(engine), expected) << label;
    EXPECT_THAT(sink.lines(), IsEmpty()) << label;
    // The first list belongs to the status query, the second to the installation request.
    ASSERT_EQ(engine.moduleLists().size(), 2u) << label;
    EXPECT_THAT(engine.moduleLists()[1], ElementsAre(transcriber)) << label;
  }
}

// Reserving is best effort. Neither answer may stop the request or change the overall success.
TEST(AssetReservationTest, FailedOrRefusedReservationStillRequests) {
  // nullopt: the reservation is refused; otherwise it fails with that.
  static const std::optional<ScriptedError> kAnswers[] = {
      std::nullopt, ScriptedError{"保留失败", "", 0}};
  for (const std::optional<ScriptedError>& answer : kAnswers) {
    const std::string label = answer ? answer->description : "refused";
    StringLineSink sink;
    JsonLineWriter out(&sink);
    ScriptedEngine engine;
    engine.script().assetStatus = AssetStatus::kSupported;
    engine.script().reserveResult = false;
    engine.script().reserveError = answer;
    auto transcriber = std::make_shared<ScriptedTranscriber>(
        Locale{"zh_CN"}, TranscriberOptions{true}, engine.sharedLog());
    EXPECT_TRUE(
        ensureAssetsInstalled(engine, out, transcriber, Locale{"zh_CN"}).ok())
        << label;
    EXPECT_THAT(calls(engine),
                ElementsAre("engine.assetStatus:zh_CN", "engine.reservedLocales",
                            "engine.reserve:zh_CN",
                            "engine.assetInstallationRequest:zh_CN"))
        << label;
  }
}

// Description, domain and code must all arrive as the engine gave them, unlike the unsupported
// case, which builds its own error. With no request there is no opening record and no poller.
TEST_F(AssetInstallerTest, FailedRequestPassesItsErrorOnUnchanged) {
  engine_.script().assetStatus = AssetStatus::kSupported;
  engine_.script().installation.request = InstallationRequestMode::kFailure;
  engine_.script().installation.requestError = ScriptedError{"资源目录不可用", "AssetStore", 7};
  const Status s = install();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.description(), "资源目录不可用");
  EXPECT_EQ(s.domain(), "AssetStore");
  EXPECT_EQ(s.code(), 7);
  EXPECT_THAT(calls(engine_),
              ElementsAre("engine.assetStatus:zh_CN", "engine.reservedLocales",
                          "engine.reserve:zh_CN",
                          "engine.assetInstallationRequest:zh_CN"));
  EXPECT_THAT(sink_.lines(), IsEmpty());
}

TEST_F(AssetInstallerTest, DownloadWritesOpeningRecordThenPolls) {
  // With the locale already reserved, the expected calls below contain no reserve step.
  engine_.script().reservedLocales = {"zh-CN"};
  // Stuck at 0: the first reading is reported, later equal ones are not.
  scriptDownload(engine_, {0.0}, /*readings=*/6);
  EXPECT_TRUE(install().ok());
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(0, 0.0)));
  EXPECT_THAT(calls(engine_),
              ElementsAre("engine.assetStatus:zh_CN", "engine.reservedLocales",
                          "engine.assetInstallationRequest:zh_CN",
                          "request.progress", "request.downloadAndInstall"));
}

TEST_F(AssetInstallerTest, JumpIsReportedOnceAtTheNewPercentage) {
  // Each report costs two readings, one to test the percentage and one for the record. Readings 1
  // and 2 give 10%, reading 3 sees 0.30, reading 4 fills that record, and reading 5 finds 30
  // unchanged.
  scriptDownload(engine_, {0.10, 0.10, 0.30}, /*readings=*/5);
  EXPECT_TRUE(install().ok());
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(10, 0.10),
                                     pollerRecord(30, 0.30)));
}

TEST_F(AssetInstallerTest, PercentageAbove100IsSkippedAndKeepsTheLastOne) {
  // 50, then 150 (skipped), then 50 again: still equal to the last
  // reported percentage, so no second record.
  scriptDownload(engine_, {0.5, 0.5, 1.5, 0.5}, /*readings=*/6);
  EXPECT_TRUE(install().ok());
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(50, 0.5)));
}

// The percentage comes from the first reading, 0.424, giving 42, and the progress field from the
// second, 0.431. Reading 3 is 42 again and adds nothing.
TEST_F(AssetInstallerTest, RecordCarriesASecondReading) {
  scriptDownload(engine_, {0.424, 0.431, 0.424}, /*readings=*/5);
  EXPECT_TRUE(install().ok());
  waitForPollerEnd();
  EXPECT_THAT(records(),
              ElementsAre(openingRecord(), pollerRecord(42, 0.431)));
}

TEST(AssetPollerPercentTest, RoundsHalfAwayAndSkipsOutOfRange) {
  struct Case {
    double fraction;
    int percent;  // -1: no poller record
  };
  // Rounding comes before the range test: 0.125 becomes 12.5 and then 13, 1.004 becomes 100 and is
  // kept, 1.006 becomes 101 and is skipped, and -0.006 becomes -1 and is skipped. NaN and the
  // infinities give no percentage.
  static const Case kCases[] = {
      {0.0, 0},
      {0.125, 13},
      {0.994, 99},
      {1.0, 100},
      {1.004, 100},
      {1.006, -1},
      {-0.006, -1},
      {std::numeric_limits<double>::quiet_NaN(), -1},
      {std::numeric_limits<double>::infinity(), -1},
      {-std::numeric_limits<double>::infinity(), -1},
  };
  for (const Case& c : kCases) {
    StringLineSink sink;
    JsonLineWriter out(&sink);
    ScriptedEngine engine;
    // Three readings are enough for both outcomes: a valid fraction uses two for its record, and a
    // skipped one is simply tested again.
    scriptDownload(engine, {c.fraction}, /*readings=*/3);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> pollerEnded = ended->get_future();
    ProgressPollerOptions options;
    options.interval = std::chrono::milliseconds(1);
    options.onEnd = [ended] { ended->set_value(); };
    auto transcriber = std::make_shared<ScriptedTranscriber>(
        Locale{"zh_CN"}, TranscriberOptions{true}, engine.sharedLog());

    EXPECT_TRUE(ensureAssetsInstalled(engine, out, transcriber,
                                      Locale{"zh_CN"}, options)
                    .ok())
        << c.fraction;
    // The sink, writer and engine are local to this loop pass, so the poller must have ended
    // before they go out of scope.
    pollerEnded.wait();

    std::vector<Record> expected = {openingRecord()};
    // The progress field keeps the raw fraction, so 1.004 is written as it is next to 100%.
    if (c.percent >= 0) expected.push_back(pollerRecord(c.percent, c.fraction));
    const std::vector<Record> written = testing::orderedJsonLines(sink.lines());
    EXPECT_EQ(written, expected) << c.fraction;
  }
}

TEST_F(AssetInstallerTest, DownloadEndingBeforeTheFirstReadingLeavesOpeningAlone) {
  // Zero readings lets the download return at once, while the poller is still held at its gate.
  scriptDownload(engine_, {0.5}, /*readings=*/0);
  auto returned = std::make_shared<std::promise<void>>();
  ProgressPollerOptions o = options();
  // The poller is held at its start until the call has returned, so it
  // finds itself cancelled at its first test.
  o.onStart = [gate = returned->get_future().share()] { gate.wait(); };
  EXPECT_TRUE(install(o).ok());
  // Opened only after install() has returned; if the call waited for its poller, the two would
  // block each other here.
  returned->set_value();
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord()));
  ASSERT_NE(engine_.lastProgress(), nullptr);
  // Cancellation is tested before the first reading, so the progress is never asked.
  EXPECT_EQ(engine_.lastProgress()->reads(), 0);
}

TEST_F(AssetInstallerTest, ReturnsWithoutWaitingAndALateRecordUsesItsOwnCopies) {
  scriptDownload(engine_, {0.0}, /*readings=*/2);
  // The poller passed its cancellation test and is held in the reading for
  // its record when the download returns.
  engine_.script().installation.holdReading = 2;
  // Kept on the heap so that the test can free it while the poller is still running.
  auto locale = std::make_unique<Locale>(Locale{"zh_CN"});
  EXPECT_TRUE(
      ensureAssetsInstalled(engine_, out_, transcriber_, *locale, options())
          .ok());
  EXPECT_THAT(records(), ElementsAre(openingRecord()));

  // Whatever the caller frees after the call must not matter to the poller.
  locale.reset();
  transcriber_.reset();
  // The gate opens only after both resets, which forces the late record to be built when the
  // caller's locale and transcriber reference are gone.
  engine_.progressGate().open();
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(0, 0.0)));
}

TEST_F(AssetInstallerTest, CancellationInterruptsTheSleep) {
  // Two readings cover one whole report, after which the poller goes to sleep for the hour. A
  // record whose reading has begun is still written when the cancellation comes.
  scriptDownload(engine_, {0.25}, /*readings=*/2);
  // Were the sleep not interrupted, the poller would end an hour from now.
  EXPECT_TRUE(install(options(std::chrono::hours(1))).ok());
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(25, 0.25)));
}

TEST_F(AssetInstallerTest, DownloadFailurePassesItsErrorOnAndStopsThePoller) {
  scriptDownload(engine_, {0.0}, /*readings=*/3,
                 ScriptedError{"下载中断", "AssetStore", 42});
  const Status s = install();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.description(), "下载中断");
  EXPECT_EQ(s.domain(), "AssetStore");
  EXPECT_EQ(s.code(), 42);
  // This wait ends only if the failure path cancels the poller just as the success path does.
  waitForPollerEnd();
  EXPECT_THAT(records(), ElementsAre(openingRecord(), pollerRecord(0, 0.0)));
}

}  // namespace
}  // namespace orvo
