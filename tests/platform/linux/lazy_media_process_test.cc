// The product binary loads FFmpeg only when it reads audio: with the
// dynamic loader's LD_DEBUG=libs trace on standard error, `check` shows
// the binary's own libraries and no FFmpeg library, media module or
// speech library of the Vosk recogniser (libvosk.so), and a
// transcription of a LibriVox sample shows the module (from beside the
// binary) and FFmpeg being loaded, and still ends in a done record.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"
#include "support/process_runner.h"

namespace orvo::testing {
namespace {

using nlohmann::json;

constexpr char kModuleFile[] = "orvo-speech-transcriber-media.so";
const char* const kFfmpegLibraries[] = {"libavformat.so", "libavcodec.so",
                                        "libswresample.so", "libavutil.so"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of the loader's trace that name `part`, each with its line
// feed; empty when none does.
std::string linesNaming(const std::string& trace, const std::string& part) {
  std::istringstream lines(trace);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (contains(line, part)) found += line + "\n";
  }
  return found;
}

ChildRun runTraced(const TranscriberHome& home, std::vector<std::string> args) {
  ChildOptions options = home.options(std::move(args));
  options.environment["LD_DEBUG"] = "libs";
  return runChild(options);
}

TEST(LazyMediaProcessTest, CheckLoadsNoFfmpegLibrary) {
  TranscriberHome home;
  const ChildRun run = runTraced(home, {"check"});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_EQ(records.size(), 1u) << run;
  EXPECT_EQ(recordKind(records[0]), "check") << run;
  // The trace is there: the binary's own libraries are in it.
  ASSERT_NE(linesNaming(run.stderrText, "libpocketsphinx.so"), "") << run.stderrText;
  for (const char* library : kFfmpegLibraries) {
    EXPECT_EQ(linesNaming(run.stderrText, library), "") << library;
  }
  EXPECT_EQ(linesNaming(run.stderrText, kModuleFile), "");
  EXPECT_EQ(linesNaming(run.stderrText, "libvosk.so"), "");
}

TEST(LazyMediaProcessTest, TranscribeLoadsTheModuleBesideTheBinary) {
  const std::vector<LibrivoxSample> samples = librivoxSamples();
  if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  TranscriberHome home;
  const ChildRun run =
      runTraced(home, {"transcribe", "--locale", "en-US", "--input", samples.front().wavPath});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_FALSE(records.empty()) << run;
  EXPECT_EQ(recordKind(records.back()), "done") << run.stdoutText;
  EXPECT_FALSE(records.back().value("text", "").empty()) << run.stdoutText;

  EXPECT_NE(linesNaming(run.stderrText, buildDir() + "/" + kModuleFile), "")
      << linesNaming(run.stderrText, kModuleFile);
  for (const char* library : kFfmpegLibraries) {
    EXPECT_NE(linesNaming(run.stderrText, library), "") << library;
  }
}

}  // namespace
}  // namespace orvo::testing
