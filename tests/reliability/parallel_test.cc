// Many tool processes at once on one machine, as a caller transcribing a
// folder starts them: eight product processes share one home (one model
// store). Each must succeed on its own as if it ran alone, and the shared
// store must end up whole: a model that all of them need on first use is
// installed once, completely, and nothing partial stays behind.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/product_model_test.h"
#include "reliability/tool_run.h"

namespace orvo::reliability {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kProcesses = 8;

// Runs `args` in kProcesses processes at once.
std::vector<ToolRun> runAtOnce(const ToolSetup& setup, const std::vector<std::string>& args) {
  std::vector<testing::ChildRun> runs(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] { runs[i] = testing::runChild(setup.options(args)); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<ToolRun> out;
  for (testing::ChildRun& run : runs) out.push_back(setup.collect(std::move(run)));
  return out;
}

class ParallelTest : public ProductModelTest {};

TEST_F(ParallelTest, EightTranscriptionsOfOneFileAgree) {
  const ToolSetup setup = ToolSetup::product();
  const std::string input = librivoxSamples().front();

  const std::vector<ToolRun> runs =
      runAtOnce(setup, {"transcribe", "--locale", "en-US", "--input", input});

  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    const ToolRun& r = runs[i];
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.exitCode, 0) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    EXPECT_TRUE(doneRepeatsSegments(r.lines)) << r.run;
    EXPECT_NE(r.lines.back().value("text", ""), "") << r.run;
    // Recognition is deterministic: every line is the same in every run.
    EXPECT_EQ(r.lines, runs.front().lines) << r.run;
  }
  EXPECT_EQ(setup.storeNames(), std::vector<std::string>{});
}

TEST_F(ParallelTest, EightFirstUsesInstallTheSharedModelOnce) {
  const ToolSetup setup = productWithModel();
  const std::string input = makeToneWav(setup.dir(), "in.wav", 1);

  const std::vector<ToolRun> runs =
      runAtOnce(setup, {"transcribe", "--locale", "en-GB", "--input", input});

  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    const ToolRun& r = runs[i];
    ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
    EXPECT_EQ(r.run.exitCode, 0) << r.run;
    EXPECT_EQ(r.run.stderrText, "") << r.run;
    ASSERT_GE(r.lines.size(), 3u) << r.run;
    // Whether a process downloads, waits for another's download or finds
    // the model installed, its progress records are its own business.
    std::vector<json> expected = {preparingRecord("en-GB")};
    for (std::size_t k = 1; k + 2 < r.lines.size(); ++k) {
      expected.push_back({{"type", "status"},
                          {"stage", "downloading_model"},
                          {"progress", r.lines[k].value("progress", -1.0)},
                          {"locale", "en-GB"},
                          {"message",
                           "re:(首次使用该语言，正在下载系统离线语音模型…|"
                           "正在下载系统离线语音模型 \\([0-9]+%\\)…)"}});
    }
    expected.push_back(transcribingRecord("en-GB", 1));
    expected.push_back(emptyDoneRecord("en-GB", 1));
    EXPECT_TRUE(recordsMatch(r.lines, expected)) << r.run;
  }

  // One complete model; no download, temporary folder or lock file left.
  const std::vector<std::string> names = setup.storeNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "en-GB"), names.end());
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "en-GB" || name == "reservations.json") << "left in the store: " << name;
  }
  const ToolRun check = setup.run({"check"});
  ASSERT_EQ(check.lines.size(), 1u) << check.run;
  EXPECT_EQ(check.lines[0]["installedLocales"], json::array({"en-GB", "en-US"})) << check.run;
  const ToolRun again = setup.run({"transcribe", "--locale", "en-GB", "--input", input});
  EXPECT_TRUE(recordsMatch(again.lines, {preparingRecord("en-GB"), transcribingRecord("en-GB", 1),
                                         emptyDoneRecord("en-GB", 1)}))
      << again.run;
}

}  // namespace
}  // namespace orvo::reliability
