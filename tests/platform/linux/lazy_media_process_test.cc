// The product binary loads FFmpeg only when it reads audio: with the
// dynamic loader's LD_DEBUG=libs trace (written to a file: the tool makes
// its standard error /dev/null once it runs), `check` shows the binary's
// own libraries and no FFmpeg library, media module or speech library of
// the Vosk recogniser (libvosk.so), and a
// transcription of a LibriVox sample shows the module (from beside the
// binary) and FFmpeg being loaded, and still ends in a done record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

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

struct TracedRun {
  ChildRun run;
  std::string trace;  // the loader's trace
};

TracedRun runTraced(const TranscriberHome& home, std::vector<std::string> args) {
  ScopedTempDir traceDir;
  ChildOptions options = home.options(std::move(args));
  options.environment["LD_DEBUG"] = "libs";
  // The loader appends ".<pid>" to the name.
  options.environment["LD_DEBUG_OUTPUT"] = traceDir.file("trace");
  TracedRun traced{runChild(options), ""};
  for (const auto& entry : std::filesystem::directory_iterator(traceDir.path())) {
    std::ifstream in(entry.path());
    traced.trace.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return traced;
}

TEST(LazyMediaProcessTest, CheckLoadsNoFfmpegLibrary) {
  TranscriberHome home;
  const TracedRun traced = runTraced(home, {"check"});
  const ChildRun& run = traced.run;
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_EQ(records.size(), 1u) << run;
  EXPECT_EQ(recordKind(records[0]), "check") << run;
  // The trace is there: the binary's own libraries are in it.
  ASSERT_NE(linesNaming(traced.trace, "libpocketsphinx.so"), "") << traced.trace;
  for (const char* library : kFfmpegLibraries) {
    EXPECT_EQ(linesNaming(traced.trace, library), "") << library;
  }
  EXPECT_EQ(linesNaming(traced.trace, kModuleFile), "");
  EXPECT_EQ(linesNaming(traced.trace, "libvosk.so"), "");
}

TEST(LazyMediaProcessTest, TranscribeLoadsTheModuleBesideTheBinary) {
  const std::vector<LibrivoxSample> samples = librivoxSamples();
  if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  TranscriberHome home;
  const TracedRun traced =
      runTraced(home, {"transcribe", "--locale", "en-US", "--input", samples.front().wavPath});
  const ChildRun& run = traced.run;
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  ASSERT_FALSE(records.empty()) << run;
  EXPECT_EQ(recordKind(records.back()), "done") << run.stdoutText;
  EXPECT_FALSE(records.back().value("text", "").empty()) << run.stdoutText;

  EXPECT_NE(linesNaming(traced.trace, buildDir() + "/" + kModuleFile), "")
      << linesNaming(traced.trace, kModuleFile);
  for (const char* library : kFfmpegLibraries) {
    EXPECT_NE(linesNaming(traced.trace, library), "") << library;
  }
}

}  // namespace
}  // namespace orvo::testing
