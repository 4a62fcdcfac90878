// Standard streams: a caller that has gone away, or a standard output that
// cannot be written, ends the run with status 1 and nothing on standard
// error, check included; closed standard input or error changes nothing.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/scripted_process.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

namespace orvo {
namespace {

using nlohmann::json;
using scripted::runScripted;

const char* const kScript = R"({
  "engine": {"id": "cmu-pocketsphinx", "supportedLocales": ["en_US"], "installedLocales": ["en_US"]}})";

TEST(StreamsProcessTest, CallerGoneEndsWithStatusOne) {
  for (const char* command : {"check", "bogus"}) {
    testing::ScopedTempDir dir;
    testing::ChildOptions closed;
    closed.closedDescriptors = {1};
    const scripted::ScriptedProcessRun a = runScripted(dir, json::parse(kScript), {command}, closed);
    EXPECT_EQ(a.run.exitCode, 1) << command << a.run;
    EXPECT_EQ(a.run.stderrText, "") << command;

    testing::ChildOptions gone;
    gone.stdoutReaderGone = true;
    const scripted::ScriptedProcessRun b = runScripted(dir, json::parse(kScript), {command}, gone);
    EXPECT_EQ(b.run.exitCode, 1) << command << b.run;
    EXPECT_EQ(b.run.stderrText, "") << command;

    // A full disk: the record cannot be written, so the run has failed.
    testing::ChildOptions full;
    full.stdoutFile = "/dev/full";
    const scripted::ScriptedProcessRun c = runScripted(dir, json::parse(kScript), {command}, full);
    EXPECT_EQ(c.run.exitCode, 1) << command << c.run;
    EXPECT_EQ(c.run.stderrText, "") << command;
  }
}

// The analysis never ends and the tool has nothing to write: it still sees
// the reader go away and ends.
TEST(StreamsProcessTest, CallerGoneWhileTheToolIsSilent) {
  testing::ScopedTempDir dir;
  const json script = json::parse(R"({
    "engine": {"supportedLocales": ["zh_CN"], "installedLocales": ["zh_CN"],
               "analyzer": {"waitAtGate": true}},
    "platform": {"existingPaths": ["in.wav"]},
    "media": {"containerDuration": 2, "sampleRate": 16000, "length": 32000}})");
  testing::ChildOptions options;
  options.closeStdoutAfterLines = 2;  // preparing, transcribing
  options.timeout = std::chrono::milliseconds(20000);
  const scripted::ScriptedProcessRun r =
      runScripted(dir, script, {"transcribe", "--input", "in.wav"}, options);
  EXPECT_TRUE(r.run.stdoutClosed) << r.run;
  EXPECT_FALSE(r.run.timedOut) << r.run;
  EXPECT_EQ(r.run.exitCode, 1) << r.run;
  EXPECT_EQ(r.run.stderrText, "");
}

TEST(StreamsProcessTest, ClosedInputAndErrorChangeNothing) {
  testing::ScopedTempDir dir;
  testing::ChildOptions options;
  options.closedDescriptors = {0, 2};
  const scripted::ScriptedProcessRun r = runScripted(dir, json::parse(kScript), {"check"}, options);
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  ASSERT_EQ(r.lines.size(), 1u) << r.run;
  EXPECT_EQ(r.lines[0]["defaultLocale"], "en-US");
}

}  // namespace
}  // namespace orvo
