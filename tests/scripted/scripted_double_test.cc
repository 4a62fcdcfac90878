// The scripted doubles are what every logic test stands on: these tests pin
// down the behaviour the others rely on.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/call_log.h"
#include "scripted/script_json.h"
#include "scripted/scripted_engine.h"
#include "scripted/scripted_media.h"
#include "scripted/scripted_platform.h"
#include "scripted/scripted_services.h"
#include "support/scoped_temp_dir.h"

namespace orvo::scripted {
namespace {

using nlohmann::json;

// Reduces locales to their identifiers so that a whole list, order included, can be compared in
// one expectation.
std::vector<std::string> ids(const std::vector<Locale>& locales) {
  std::vector<std::string> out;
  for (const Locale& l : locales) out.push_back(l.identifier);
  return out;
}

// A null audio file: the scripted analyzer reads its input only when its
// script says readPcm.
class NoAudio final : public AudioFile {
 public:
  double sampleRate() const override { return 0; }
  std::int64_t length() override { return 0; }
  // The error text shows up again in AnalyzerReadsTheWholeAudioWhenAsked, which checks that a
  // failure to open the input becomes the failure of the analysis.
  StatusOr<std::unique_ptr<PcmReader>> openPcm(int) override {
    return Status::Error("no audio");
  }
};

// Reads a stream to its end: the results, then the final error or OK.
struct Drained {
  std::vector<SpeechResult> results;
  Status end;
};

// Each step has three outcomes: an error, an empty optional for the regular end, or a result.
// Results taken before an error are kept, so a test can check both. next() may block, so on a
// stream that nobody ends this function does not return.
Drained drain(ResultStream& stream) {
  Drained d;
  for (;;) {
    auto step = stream.next();
    if (!step.ok()) {
      d.end = step.status();
      return d;
    }
    // The regular end leaves d.end as a default Status, which the tests expect to be ok().
    if (!step.value()) return d;
    d.results.push_back(*step.value());
  }
}

// One script sets keys in all three sections and mixes the notations: errors as text and as
// object, versions as text and as array, progress steps as number and as object.
TEST(ScriptJsonTest, ReadsEveryPartOfAScript) {
  const auto script = parseScript(json::parse(R"({
    "engine": {
      "id": "cmu-pocketsphinx", "available": false,
      "supportedLocales": ["en_US", "zh_CN"], "installedLocales": ["en_US"],
      "equivalents": {"zh-CN": "zh_CN"},
      "assets": {
        "status": "supported", "reservedLocales": ["ZH_cn"],
        "reserve": {"description": "busy", "domain": "D", "code": 7},
        "installationRequest": "request",
        "progress": [0.25, {"fraction": "nan", "reads": 2}],
        "download": {"waitFor": {"file": "/tmp/go"}, "error": "network down"}
      },
      "analyzer": {
        "results": [{"text": "a", "start": "nan", "duration": "-inf"},
                    {"isFinal": false, "text": "b", "start": 1.5}],
        "lastSampleTime": 3.5, "finalizeError": "late",
        "streamError": "broken"
      }
    },
    "platform": {"osVersion": "15.7.1", "minimumOsVersion": [26, 0, 0],
                 "preferredLanguages": ["fr_FR"], "existingPaths": ["/x"]},
    "media": {"containerDuration": null, "sampleRate": 8000, "length": 24000,
              "pcm": [1, -2], "readError": "eof"}
  })"));
  // An ASSERT, because value() is used from here on and a failed parse has no script to look at.
  ASSERT_TRUE(script.ok()) << script.status().description();
  const Script& s = script.value();

  EXPECT_EQ(s.engine.engineId, "cmu-pocketsphinx");
  EXPECT_FALSE(s.engine.available);
  EXPECT_EQ(s.engine.supportedLocales, (std::vector<std::string>{"en_US", "zh_CN"}));
  EXPECT_EQ(s.engine.equivalents.at("zh-CN"), "zh_CN");
  EXPECT_EQ(s.engine.assetStatus, AssetStatus::kSupported);
  ASSERT_TRUE(s.engine.reserveError);
  EXPECT_EQ(s.engine.reserveError->description, "busy");
  EXPECT_EQ(s.engine.reserveError->domain, "D");
  EXPECT_EQ(s.engine.reserveError->code, 7);
  EXPECT_EQ(s.engine.installation.request, InstallationRequestMode::kRequest);
  ASSERT_EQ(s.engine.installation.progress.size(), 2u);
  EXPECT_EQ(s.engine.installation.progress[0].fraction, 0.25);
  // NaN is unequal to itself, so the readings that should be NaN are tested with std::isnan
  // instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(s.engine.installation.progress[1].fraction));
  EXPECT_EQ(s.engine.installation.progress[1].reads, 2);
  EXPECT_EQ(s.engine.installation.downloadWaitsFor, DownloadWait::kFile);
  EXPECT_EQ(s.engine.installation.downloadFile, "/tmp/go");
  EXPECT_EQ(s.engine.installation.downloadError->description, "network down");

  const AnalyzerScript& a = s.engine.analyzer;
  ASSERT_EQ(a.results.size(), 2u);
  // The first result leaves out "isFinal" and must come back as final; the second one sets it to
  // false and leaves out its duration.
  EXPECT_TRUE(a.results[0].isFinal);
  EXPECT_TRUE(std::isnan(a.results[0].startSeconds));
  EXPECT_EQ(a.results[0].durationSeconds, -INFINITY);
  EXPECT_FALSE(a.results[1].isFinal);
  EXPECT_EQ(a.results[1].startSeconds, 1.5);
  EXPECT_EQ(a.lastSampleSeconds, 3.5);
  EXPECT_EQ(a.finalizeError->description, "late");
  EXPECT_EQ(a.streamError->description, "broken");

  EXPECT_EQ(s.platform.osVersion, (OsVersion{15, 7, 1}));
  // Two components are padded to three, so "26.1" equals {26, 1, 0}. The script above has a
  // complete version and would not show this.
  EXPECT_EQ(parseScript(json::parse(R"({"platform": {"osVersion": "26.1"}})"))
                .value().platform.osVersion,
            (OsVersion{26, 1, 0}));
  EXPECT_EQ(s.platform.preferredLanguages, (std::vector<std::string>{"fr_FR"}));
  EXPECT_EQ(s.platform.existingPaths, (std::vector<std::string>{"/x"}));
  // The script gives null here, which must arrive as an empty optional and not as 0.
  EXPECT_FALSE(s.media.containerDuration);
  EXPECT_EQ(s.media.length, 24000);
  EXPECT_EQ(s.media.pcm, (std::vector<std::int16_t>{1, -2}));
  EXPECT_FALSE(s.realMedia);
}

// Needs a script of its own, since waitFor takes one form at a time and the large script above
// already uses the file form.
TEST(ScriptJsonTest, ReadsTheReaderWaits) {
  const auto script = parseScript(json::parse(R"({"engine": {
      "assets": {"download": {"waitFor": {"reads": 3}}},
      "analyzer": {"awaitReader": true}}})"));
  ASSERT_TRUE(script.ok()) << script.status().description();
  EXPECT_EQ(script.value().engine.installation.downloadWaitsFor, DownloadWait::kReads);
  EXPECT_EQ(script.value().engine.installation.downloadAfterReads, 3);
  EXPECT_TRUE(script.value().engine.analyzer.awaitReader);
}

// Each case pairs a broken script with the path its message must contain. An unknown key or a bad
// value is reported at its own path, such as engine.assets.progress[1], while a missing "text" or
// an empty waitFor is reported at the object that lacks it. The array given as the whole script
// has an empty path, shown as <root>.
TEST(ScriptJsonTest, RejectsMistakesWithTheirPlace) {
  struct Case {
    const char* script;
    const char* place;
  };
  static const Case kCases[] = {
      {R"({"engin": {}})", "engin"},
      {R"({"engine": {"supportedLocale": []}})", "engine.supportedLocale"},
      {R"({"engine": {"available": "yes"}})", "engine.available"},
      {R"({"engine": {"assets": {"status": "ready"}}})", "engine.assets.status"},
      {R"({"engine": {"assets": {"progress": [0, "half"]}}})", "engine.assets.progress[1]"},
      {R"({"engine": {"assets": {"progress": [{"fraction": 1, "reads": 0}]}}})",
       "engine.assets.progress[0].reads"},
      {R"({"engine": {"assets": {"download": {"waitFor": {}}}}})",
       "engine.assets.download.waitFor"},
      {R"({"engine": {"assets": {"download": {"waitFor": {"reads": -1}}}}})",
       "engine.assets.download.waitFor.reads"},
      {R"({"engine": {"analyzer": {"results": [{"start": 1}]}}})",
       "engine.analyzer.results[0]"},
      {R"({"platform": {"osVersion": [26, 0, 0, 1]}})", "platform.osVersion"},
      {R"({"platform": {"osVersion": "26..1"}})", "platform.osVersion"},
      {R"({"platform": {"osVersion": [-1]}})", "platform.osVersion"},
      {R"({"media": "fake"})", "media"},
      {R"([])", "<root>"},
  };
  for (const Case& c : kCases) {
    const auto script = parseScript(json::parse(c.script));
    ASSERT_FALSE(script.ok()) << c.script;
    // Looks for the path anywhere in the message, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(script.status().description().find(c.place), std::string::npos)
        << c.script << " -> " << script.status().description();
  }
  // Malformed text has to go through parseScriptText: json::parse, as called in the loop, would
  // throw before parseScript was reached.
  EXPECT_FALSE(parseScriptText("{").ok());
}

// The lists come back in script order, not sorted. Equivalence is an exact lookup: "zh-CN" is
// found, while "zh-cn" gives nullopt because no case folding takes place.
TEST(ScriptedEngineTest, AnswersListsAndEquivalenceAndRecordsEachCall) {
  EngineScript script;
  script.supportedLocales = {"zh_CN", "en_US"};
  script.installedLocales = {"en_US"};
  script.equivalents = {{"zh-CN", "zh_CN"}};
  ScriptedEngine engine(script);

  EXPECT_EQ(ids(engine.supportedLocales()), (std::vector<std::string>{"zh_CN", "en_US"}));
  EXPECT_EQ(ids(engine.installedLocales()), (std::vector<std::string>{"en_US"}));
  EXPECT_EQ(engine.supportedLocale(Locale{"zh-CN"}), (Locale{"zh_CN"}));
  EXPECT_EQ(engine.supportedLocale(Locale{"zh-cn"}), std::nullopt);

  // The script is read at each call.
  engine.script().equivalents.clear();
  EXPECT_EQ(engine.supportedLocale(Locale{"zh-CN"}), std::nullopt);

  // Compares the complete log, which also shows that lookups without an answer are recorded and
  // that changing the script is not.
  EXPECT_EQ(engine.log().calls(),
            (std::vector<RecordedCall>{{"engine.supportedLocales", ""},
                                       {"engine.installedLocales", ""},
                                       {"engine.supportedLocale", "zh-CN"},
                                       {"engine.supportedLocale", "zh-cn"},
                                       {"engine.supportedLocale", "zh-CN"}}));
}

// The steps last 1 + 2 + 1 = 4 readings: 0.1, then 0.5 twice, then 1.0. The fifth reading finds no
// step left and repeats the last value.
TEST(ScriptedEngineTest, ProgressFollowsItsStepsOneReadingAfterAnother) {
  ScriptedProgress progress({{0.1, 1}, {0.5, 2}, {1.0, 1}}, std::make_shared<CallLog>());
  std::vector<double> seen;
  for (int i = 0; i < 5; ++i) {
    // Checked before the reading of the same round, so i is the number of readings made so far,
    // and the steps count as consumed from i = 4 on.
    EXPECT_EQ(progress.stepsConsumed(), i >= 4) << "after " << i << " reads";
    seen.push_back(progress.fractionCompleted());
  }
  EXPECT_EQ(seen, (std::vector<double>{0.1, 0.5, 0.5, 1.0, 1.0}));
  EXPECT_EQ(progress.reads(), 5);

  // Without steps there is nothing to wait for: the progress counts as consumed before its first
  // reading, and reads 0.
  ScriptedProgress none({}, std::make_shared<CallLog>());
  EXPECT_TRUE(none.stepsConsumed());
  EXPECT_EQ(none.fractionCompleted(), 0.0);
}

// Walks through the three answers an engine can give: OK with a null request when nothing needs
// installing, an error, and a request whose download then fails by itself. One engine serves all
// three, since its script may be changed between calls.
TEST(ScriptedEngineTest, InstallationRequestModes) {
  EngineScript script;
  ScriptedEngine engine(script);
  const ModuleList modules = {engine.makeTranscriber(Locale{"zh_CN"}, {})};

  auto none = engine.assetInstallationRequest(modules);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);

  engine.script().installation.request = InstallationRequestMode::kFailure;
  engine.script().installation.requestError = {"no request", "D", 3};
  auto failed = engine.assetInstallationRequest(modules);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().description(), "no request");
  EXPECT_EQ(failed.status().code(), 3);

  engine.script().installation.request = InstallationRequestMode::kRequest;
  engine.script().installation.downloadError = ScriptedError{"disk full", "D", 9};
  auto request = engine.assetInstallationRequest(modules);
  ASSERT_TRUE(request.ok());
  ASSERT_NE(request.value(), nullptr);
  // Both must be the same object, because tests watch through lastProgress() the readings made
  // through the request's progress.
  EXPECT_EQ(request.value()->progress(), engine.lastProgress());
  // Runs on the test's own thread, so it also relies on the default download wait not blocking.
  const Status download = request.value()->downloadAndInstall();
  EXPECT_EQ(download.description(), "disk full");
  EXPECT_EQ(download.code(), 9);
  // The argument is the locale of the module passed in. All three calls had the same module list,
  // so looking at the first is enough.
  EXPECT_EQ(engine.log().callsNamed("engine.assetInstallationRequest").front().arg, "zh_CN");
}

TEST(ScriptedEngineTest, DownloadWaitsUntilTheProgressIsReadThrough) {
  EngineScript script;
  script.installation.request = InstallationRequestMode::kRequest;
  script.installation.progress = {{0.0, 1}, {0.4, 1}, {1.0, 1}};
  script.installation.downloadWaitsFor = DownloadWait::kProgress;
  ScriptedEngine engine(script);
  // The request and its progress are fetched before the thread starts, so the thread only runs the
  // download.
  auto request = engine.assetInstallationRequest({}).value();
  auto progress = request->progress();

  std::atomic<bool> returned{false};
  // The download needs a second thread because it blocks until this one has made the three
  // readings. The flag is atomic since both threads touch it.
  std::thread download([&] {
    EXPECT_TRUE(request->downloadAndInstall().ok());
    returned = true;
  });
  EXPECT_EQ(progress->fractionCompleted(), 0.0);
  EXPECT_EQ(progress->fractionCompleted(), 0.4);
  // Two of three steps read: the download cannot have returned.
  EXPECT_FALSE(returned);
  EXPECT_EQ(progress->fractionCompleted(), 1.0);
  // If the third reading did not release the download, this join would hang, so the test guards
  // the wake-up as well as the wait.
  download.join();
  EXPECT_TRUE(returned);
}

// The scripted error must come out only after the gate is passed, which shows that waiting and
// failing combine.
TEST(ScriptedEngineTest, DownloadGateHoldsTheDownloadUntilOpened) {
  EngineScript script;
  script.installation.request = InstallationRequestMode::kRequest;
  script.installation.downloadWaitsFor = DownloadWait::kGate;
  script.installation.downloadError = ScriptedError{"cancelled", "", 0};
  ScriptedEngine engine(script);
  auto request = engine.assetInstallationRequest({}).value();

  std::atomic<bool> returned{false};
  Status result;
  std::thread download([&] {
    result = request->downloadAndInstall();
    returned = true;
  });
  // Once the arrival is counted the download is inside the closed gate, so the check that it has
  // not returned needs no sleep and cannot race.
  engine.downloadGate().awaitArrivals();
  EXPECT_FALSE(returned);
  engine.downloadGate().open();
  download.join();
  // result is a plain Status written by the other thread; reading it is sound only after the join.
  EXPECT_EQ(result.description(), "cancelled");
}

// Two readings release the download, and the second reading is itself held at the progress gate.
// This lets a test end a download while a poll is still under way.
TEST(ScriptedEngineTest, DownloadWaitsForReadsAndAHeldReadingForItsGate) {
  EngineScript script;
  script.installation.request = InstallationRequestMode::kRequest;
  script.installation.progress = {{0.1, 1}, {0.2, 1}};
  script.installation.downloadWaitsFor = DownloadWait::kReads;
  script.installation.downloadAfterReads = 2;
  script.installation.holdReading = 2;
  ScriptedEngine engine(script);
  auto request = engine.assetInstallationRequest({}).value();
  std::shared_ptr<const AssetProgress> progress = request->progress();

  std::atomic<bool> secondReturned{false};
  std::thread poller([&] {
    EXPECT_EQ(progress->fractionCompleted(), 0.1);
    EXPECT_EQ(progress->fractionCompleted(), 0.2);
    secondReturned = true;
  });
  // The held second reading counts from its start: the download returns
  // while that reading still waits at the gate.
  EXPECT_TRUE(request->downloadAndInstall().ok());
  // The download may return before the poller has reached the gate, so its arrival is awaited
  // before the flag is checked.
  engine.progressGate().awaitArrivals();
  EXPECT_FALSE(secondReturned);
  // Has to come before the join, because the poller cannot finish its second reading while the
  // gate is closed.
  engine.progressGate().open();
  poller.join();
  EXPECT_EQ(engine.lastProgress()->reads(), 2);
}

// Three parties hold the progress: the request, the reader's pointer and the engine.
// awaitReleased() must wait for the first two and disregard the engine's own hold, or it would
// never return here.
TEST(ScriptedEngineTest, ProgressIsReleasedWhenTheRequestAndItsReadersLetGo) {
  EngineScript script;
  script.installation.request = InstallationRequestMode::kRequest;
  ScriptedEngine engine(script);
  auto request = engine.assetInstallationRequest({}).value();
  std::shared_ptr<const AssetProgress> progress = request->progress();
  // Drops the request's hold, leaving the local pointer as the only one outside the engine.
  request.reset();

  std::atomic<bool> released{false};
  std::thread waiter([&] {
    engine.lastProgress()->awaitReleased();
    released = true;
  });
  // A reader still holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released);
  // The last outside hold goes away here, and only now may the waiter return.
  progress.reset();
  waiter.join();
  EXPECT_TRUE(released);
  // The engine's own hold keeps it readable.
  EXPECT_EQ(engine.lastProgress()->fractionCompleted(), 0.0);
}

// With awaitReader the analysis returns only after the reader has asked once more than there are
// results. For two results that is the third next(), which tells that the reader has dealt with
// both.
TEST(ScriptedEngineTest, AnalysisCanAwaitItsReaderAndRemembersWhatItWasGiven) {
  EngineScript script;
  script.analyzer.results = {{true, "one", 0, 1}, {true, "two", 1, 1}};
  script.analyzer.awaitReader = true;
  ScriptedEngine engine(script);
  auto transcriber = engine.makeTranscriber(Locale{"en_US"}, {});
  const ModuleList modules = {transcriber};
  EXPECT_EQ(engine.assetStatus(modules), AssetStatus::kInstalled);
  auto analyzer = engine.makeAnalyzer(modules, {});

  std::atomic<bool> analysed{false};
  NoAudio audio;
  std::thread analysis([&] {
    EXPECT_TRUE(analyzer->analyzeSequence(audio).ok());
    analysed = true;
  });
  // Goes through the engine's list of transcribers to reach the scripted stream, whose awaitEnd()
  // is needed below.
  ScriptedResultStream& stream = engine.transcribers()[0]->stream();
  ASSERT_TRUE(stream.next().ok());
  ASSERT_TRUE(stream.next().ok());
  // Both results taken, but no third request yet: still analysing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(analysed);
  // The third request finds no result and blocks until the stream ends, so it needs its own
  // thread; this one still has to finalize.
  std::thread reader([&] {
    const auto end = stream.next();
    EXPECT_TRUE(end.ok() && !end.value().has_value());
  });
  analysis.join();
  EXPECT_TRUE(analysed);
  // Ends the stream and so frees the reader. Joining the reader before this line would hang.
  ASSERT_TRUE(analyzer->finalizeAndFinishThroughEndOfInput().ok());
  stream.awaitEnd();
  reader.join();

  EXPECT_EQ(engine.analysedAudio(), &audio);
  // assetStatus and makeAnalyzer each add the list they were given; makeTranscriber takes no list
  // and adds none.
  ASSERT_EQ(engine.moduleLists().size(), 2u);
  EXPECT_EQ(engine.moduleLists()[0], modules);
  EXPECT_EQ(engine.moduleLists()[1], modules);
}

TEST(ScriptedMediaTest, RemembersTheFilesItOpened) {
  ScriptedMediaReader media;
  auto first = media.openAudioFile("a.wav");
  auto second = media.openAudioFile("b.wav");
  ASSERT_TRUE(first.ok() && second.ok());
  media.script().openError = ScriptedError{"unreadable", "", 0};
  // A failed open must leave no entry, so opened() still lists only the first two files. The
  // comparison is by address, and both files are still owned here.
  EXPECT_FALSE(media.openAudioFile("c.wav").ok());
  EXPECT_EQ(media.opened(), (std::vector<const AudioFile*>{first.value().get(),
                                                          second.value().get()}));
}

// Results from the analysis come first and those of finalizing follow, in one stream. Drafts are
// delivered like final results, so the reader sees "one", "draft" and "two".
TEST(ScriptedEngineTest, AnalyzerFeedsTheTranscribersAndEndsTheirStreams) {
  EngineScript script;
  script.analyzer.results = {{true, "one", 0, 1}, {false, "draft", 1, 1}};
  script.analyzer.finalizeResults = {{true, "two", 1, 2}};
  script.analyzer.lastSampleSeconds = 2.5;
  ScriptedEngine engine(script);
  auto transcriber = engine.makeTranscriber(Locale{"en_US"}, {.audioTimeRange = true});
  auto analyzer = engine.makeAnalyzer({transcriber}, {});

  NoAudio audio;
  auto last = analyzer->analyzeSequence(audio);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), 2.5);
  ASSERT_TRUE(analyzer->finalizeAndFinish(2.5).ok());

  // Drained only after finalizing, on the same thread: the results have been queued and the stream
  // has ended, so next() does not block.
  const Drained d = drain(transcriber->results());
  EXPECT_TRUE(d.end.ok());
  ASSERT_EQ(d.results.size(), 3u);
  EXPECT_EQ(d.results[0].text, "one");
  EXPECT_FALSE(d.results[1].isFinal);
  EXPECT_EQ(d.results[2].text, "two");

  // results.next is left out although it was called from this very thread, since
  // isReaderThreadCall sees only the recorded call and not the thread it came from.
  EXPECT_EQ(engine.log().mainThreadCalls(),
            (std::vector<RecordedCall>{{"engine.makeTranscriber", "en_US;audioTimeRange"},
                                       {"engine.makeAnalyzer", "en_US"},
                                       {"analyzer.analyzeSequence", ""},
                                       {"analyzer.finalizeAndFinish", "2.5"}}));
  // Three results and the final request that finds the end make four calls.
  EXPECT_EQ(engine.log().count("results.next"), 4u);
}

// Two separate engines keep the failures apart: one whose stream breaks although analysis and
// finalizing succeed, and one where both of those calls fail.
TEST(ScriptedEngineTest, AnalyzerFailures) {
  NoAudio audio;
  {
    EngineScript script;
    script.analyzer.results = {{true, "kept", 0, 1}};
    script.analyzer.streamError = ScriptedError{"stream broke", "", 0};
    ScriptedEngine engine(script);
    auto t = engine.makeTranscriber(Locale{"en_US"}, {});
    auto analyzer = engine.makeAnalyzer({t}, {});
    auto last = analyzer->analyzeSequence(audio);
    ASSERT_TRUE(last.ok());
    // Without a scripted last sample time the analysis still succeeds, with an empty optional as
    // its value.
    EXPECT_EQ(last.value(), std::nullopt);
    ASSERT_TRUE(analyzer->finalizeAndFinishThroughEndOfInput().ok());
    const Drained d = drain(t->results());
    // The result queued before the failure must not be lost when the stream ends in an error.
    EXPECT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.end.description(), "stream broke");
  }
  {
    EngineScript script;
    script.analyzer.analyzeError = ScriptedError{"bad model", "", 0};
    script.analyzer.finalizeError = ScriptedError{"cannot finish", "", 0};
    ScriptedEngine engine(script);
    auto t = engine.makeTranscriber(Locale{"en_US"}, {});
    auto analyzer = engine.makeAnalyzer({t}, {});
    EXPECT_EQ(analyzer->analyzeSequence(audio).status().description(), "bad model");
    // Finalizing after a failed analysis reports its own error and does not repeat "bad model".
    EXPECT_EQ(analyzer->finalizeAndFinish(1).description(), "cannot finish");
  }
}

// With readPcm the analyzer drains its input as a real one does: the
// count of samples read is recorded, and a failing read fails the analysis.
TEST(ScriptedEngineTest, AnalyzerReadsTheWholeAudioWhenAsked) {
  MediaScript media;
  media.pcm = std::vector<std::int16_t>(10000, 7);
  ScriptedMediaReader reader(media);
  EngineScript script;
  script.analyzer.readPcmAtRate = 8000;
  ScriptedEngine engine(script);
  auto t = engine.makeTranscriber(Locale{"en_US"}, {});
  auto file = reader.openAudioFile("in.wav");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(engine.makeAnalyzer({t}, {})->analyzeSequence(*file.value()).ok());
  // The engine and the media reader keep separate logs here, so the sample count is looked up in
  // one and the requested rate in the other.
  EXPECT_EQ(engine.log().callsNamed("analyzer.pcmSamples"),
            (std::vector<RecordedCall>{{"analyzer.pcmSamples", "10000"}}));
  EXPECT_EQ(reader.log().callsNamed("audio.openPcm").front().arg, "8000");

  // Changed before the next open, so the second file delivers its samples and then fails, and the
  // analysis must pass that error on.
  reader.script().readError = ScriptedError{"read failed", "", 0};
  auto broken = reader.openAudioFile("in.wav");
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(engine.makeAnalyzer({t}, {})->analyzeSequence(*broken.value()).status().description(),
            "read failed");
  NoAudio none;
  EXPECT_EQ(engine.makeAnalyzer({t}, {})->analyzeSequence(none).status().description(),
            "no audio");

  const StatusOr<Script> parsed =
      parseScript(json::parse(R"({"engine": {"analyzer": {"readPcm": 16000}}})"));
  ASSERT_TRUE(parsed.ok()) << parsed.status().description();
  EXPECT_EQ(parsed.value().engine.analyzer.readPcmAtRate, 16000);
  // 0.5 lies below the smallest accepted rate of 1.
  EXPECT_FALSE(parseScript(json::parse(R"({"engine": {"analyzer": {"readPcm": 0.5}}})")).ok());
}

// The transcriber is held by the test and outlives the engine. Whether the reader already waits in
// next() or only gets there after the reset, it must receive an error; otherwise the join would
// hang.
TEST(ScriptedEngineTest, DestroyingTheEngineWakesABlockedReader) {
  auto engine = std::make_unique<ScriptedEngine>();
  auto transcriber = engine->makeTranscriber(Locale{"en_US"}, {});
  Status end;
  std::thread reader([&] { end = drain(transcriber->results()).end; });
  engine.reset();
  reader.join();
  EXPECT_FALSE(end.ok());
}

// Without a list the real file system answers: files and directories exist, while a link whose
// target is missing does not. With a list only its entries exist, so even the real file is denied.
TEST(ScriptedPlatformTest, FileExistsFromTheListOrTheRealFileSystem) {
  testing::ScopedTempDir dir;
  const std::string file = dir.writeFile("a.wav", "x");
  std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));

  ScriptedPlatform real;
  EXPECT_TRUE(real.fileExists(file));
  EXPECT_TRUE(real.fileExists(dir.path()));
  EXPECT_FALSE(real.fileExists(dir.file("dangling")));
  EXPECT_FALSE(real.fileExists(dir.file("missing")));

  PlatformScript listed;
  listed.existingPaths = std::vector<std::string>{"/only/this"};
  ScriptedPlatform scripted(listed);
  EXPECT_TRUE(scripted.fileExists("/only/this"));
  EXPECT_FALSE(scripted.fileExists(file));
  // The most recent call is the one that was answered with false; it is recorded all the same.
  EXPECT_EQ(scripted.log().callsNamed("platform.fileExists").back().arg, file);
}

// Three samples read through a buffer of two give 2, then 1, and the third read fails. The
// scripted error thus comes only after all samples have been handed out.
TEST(ScriptedMediaTest, OpensTheScriptedFileAndReadsItsSamples) {
  MediaScript script;
  script.containerDuration = 1.25;
  script.sampleRate = 8000;
  script.length = 3;
  script.pcm = {1, 2, 3};
  script.readError = ScriptedError{"truncated", "", 0};
  ScriptedMediaReader media(script);

  EXPECT_EQ(media.containerDuration("in.wav"), 1.25);
  auto file = media.openAudioFile("in.wav");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value()->sampleRate(), 8000);
  EXPECT_EQ(file.value()->length(), 3);
  // Asks for 16000 although the file says 8000: the scripted samples come back unconverted, and
  // the requested rate appears in the log.
  auto pcm = file.value()->openPcm(16000).value();
  std::int16_t buffer[2];
  EXPECT_EQ(pcm->read(buffer, 2).value(), 2u);
  EXPECT_EQ(pcm->read(buffer, 2).value(), 1u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(pcm->read(buffer, 2).status().description(), "truncated");

  media.script().openError = ScriptedError{"not audio", "", 0};
  EXPECT_EQ(media.openAudioFile("in.wav").status().description(), "not audio");
  EXPECT_EQ(media.log().callsNamed("audio.openPcm").front().arg, "16000");
}

// Only calls made after mirrorTo() reach the file, so "before.mirror" must be missing from it. The
// quotes and the newline check that each call stays on one line, and the three-byte UTF-8
// character checks that such bytes survive the round trip.
TEST(CallLogTest, MirrorsEachCallToAFileAsItHappens) {
  testing::ScopedTempDir dir;
  const std::string path = dir.file("calls.jsonl");
  CallLog log;
  log.record("before.mirror");
  ASSERT_TRUE(log.mirrorTo(path).ok());
  log.record("engine.supportedLocale", "zh_CN \"quoted\"\n");
  log.record("platform.fileExists", "/tmp/\xe4\xbd\xa0");

  // Read while the log is still alive: nothing waits for a flush.
  const auto calls = readCallLogFile(path);
  ASSERT_TRUE(calls.ok()) << calls.status().description();
  EXPECT_EQ(calls.value(),
            (std::vector<RecordedCall>{{"engine.supportedLocale", "zh_CN \"quoted\"\n"},
                                       {"platform.fileExists", "/tmp/\xe4\xbd\xa0"}}));
}

// One shared log puts the calls to different services into a single order, which separate logs
// could not show.
TEST(ScriptedServicesTest, AllThreeServicesShareOneLog) {
  auto world = ScriptedServices::fromJson(json::parse(R"({
    "engine": {"available": false},
    "platform": {"preferredLanguages": ["de_DE"]},
    "media": {"containerDuration": 2}
  })"));
  ASSERT_TRUE(world.ok()) << world.status().description();
  Services services = world.value()->services();
  EXPECT_FALSE(services.engine.isAvailable());
  EXPECT_EQ(services.platform.preferredLanguages(), (std::vector<std::string>{"de_DE"}));
  EXPECT_EQ(services.media.containerDuration("a"), 2.0);
  EXPECT_EQ(world.value()->log().mainThreadNames(),
            (std::vector<std::string>{"engine.isAvailable", "platform.preferredLanguages",
                                      "media.containerDuration"}));
}

}  // namespace
}  // namespace orvo::scripted
