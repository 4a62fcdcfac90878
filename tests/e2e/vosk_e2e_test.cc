// The product binary with the Vosk model that serves en-US, on six
// recordings of the development set kept in tests/data/dev (two of each
// subset, with their reference transcripts): the text is close to the
// references, and the same with one decoder as with eight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/json_lines.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kVoskModel[] =
    "/usr/local/share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15/am/final.mdl";

std::string devDir() {
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/data/dev";
}

// path -> reference text, from the fixtures' transcripts.tsv.
std::map<std::string, std::string> devReferences() {
  std::map<std::string, std::string> refs;
  std::ifstream in(devDir() + "/transcripts.tsv");
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) refs[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return refs;
}

#define REQUIRE_DEV_SET(refs)                                  \
  ASSERT_EQ((refs).size(), 6u) << "fixtures at " << devDir();  \
  ASSERT_TRUE(fs::exists(kVoskModel)) << "the Vosk model is not installed (scripts/setup.sh installs it)"

json checkedDone(const ChildRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.stderrText, "") << run;
  const std::vector<json> records = jsonObjectLines(run.stdoutText);
  EXPECT_TRUE(std::regex_match(kindSequence(records),
                               std::regex("preparing transcribing( segment)+ done")))
      << run;
  return checkTranscribeRecords(records, "en-US");
}

TEST(VoskDevSetTest, RecordingsOfEachSubsetAreCloseToTheirReferences) {
  const std::map<std::string, std::string> refs = devReferences();
  REQUIRE_DEV_SET(refs);
  // Two of each subset, as published: FLAC at 16 kHz, FLAC at 48 kHz
  // stereo, WAV at 22 kHz.
  const std::vector<std::string> files = {
      "librispeech/train-clean-5/1088/134315/1088-134315-0000.flac",
      "librispeech/train-clean-5/1088/134315/1088-134315-0001.flac",
      "cathy_arctic/arctic_a0007_1592748422.flac",
      "cathy_arctic/arctic_a0019_1592748118.flac",
      "ljspeech/LJ001-0001.wav",
      "ljspeech/LJ001-0002.wav",
  };
  TranscriberHome home;
  std::size_t errors = 0, words = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(refs.count(f), 1u);
    const ChildRun run = home.run({"transcribe", "--locale", "en-US", "--input", devDir() + "/" + f});
    const json done = checkedDone(run);
    ASSERT_TRUE(done.is_object()) << run;
    const std::string text = done.value("text", "");
    // Measured: 0 to 0.08 per file.
    EXPECT_LE(wordErrorRate(refs.at(f), text), 0.25)
        << "reference:  " << refs.at(f) << "\nrecognised: " << text;
    errors += wordErrors(refs.at(f), text);
    words += normalizedWords(refs.at(f)).size();
  }
  // Measured: 6 errors in 154 words (0.04).
  EXPECT_LE(static_cast<double>(errors) / static_cast<double>(words), 0.10)
      << errors << " errors in " << words << " words";
}

TEST(VoskDevSetTest, OneDecoderAndEightGiveTheSameRecords) {
  const std::map<std::string, std::string> refs = devReferences();
  REQUIRE_DEV_SET(refs);
  // The six recordings twice, back to back (each made 16 kHz mono first,
  // as sox joins only files of one format): some 100 s.
  TranscriberHome home;
  const auto sox = [](std::vector<std::string> args) {
    ChildOptions options;
    options.program = "/usr/bin/sox";
    options.args = std::move(args);
    return runChild(options);
  };
  std::vector<std::string> join;
  int part = 0;
  for (const auto& entry : refs) {
    join.push_back(home.root() + "/part" + std::to_string(part++) + ".wav");
    const ChildRun made = sox({devDir() + "/" + entry.first, "-r", "16000", "-c", "1", join.back()});
    ASSERT_EQ(made.exitCode, 0) << made;
  }
  const std::vector<std::string> once = join;
  join.insert(join.end(), once.begin(), once.end());
  const std::string joined = home.root() + "/joined.wav";
  join.push_back(joined);
  const ChildRun made = sox(join);
  ASSERT_EQ(made.exitCode, 0) << made;

  std::vector<json> done;
  for (const char* threads : {"1", "8"}) {
    ChildOptions options = home.options({"transcribe", "--locale", "en-US", "--input", joined});
    options.environment["ORVO_DECODER_THREADS"] = threads;
    const ChildRun run = runChild(options);
    done.push_back(checkedDone(run));
    ASSERT_TRUE(done.back().is_object()) << run;
  }
  EXPECT_GT(done[0]["segments"].size(), 10u);
  EXPECT_EQ(done[0], done[1]);
}

// A Vosk model downloaded on first use (here a copy of the installed one
// under another name, its graph in two parts as the upstream zip has it)
// gets its static graph while it is installed: the store's copy has
// graph/HCLG.fst, and it gives the system model's records.
TEST(VoskFirstUseTest, ADownloadedModelGetsItsStaticGraph) {
  const std::string system = fs::path(kVoskModel).parent_path().parent_path().string();
  ASSERT_TRUE(fs::exists(system + "/graph/HCLG.fst")) << "scripts/setup.sh composes it";
  const std::string input = devDir() + "/" + devReferences().begin()->first;
  TranscriberHome home;
  const json expected = checkedDone(home.run({"transcribe", "--locale", "en-US", "--input", input}));
  ASSERT_TRUE(expected.is_object());

  const std::string name = "vosk-model-first-use";
  ScopedTempDir served;
  std::vector<TarItem> items = {{name + "/", TarItem::Kind::kDir, "", "", ""}};
  json pins = json::array();
  for (const auto& e : fs::recursive_directory_iterator(system)) {
    const std::string path = e.path().lexically_relative(system).string();
    if (!e.is_regular_file() || path == "graph/HCLG.fst" || path == "graph/words.txt" ||
        path == "graph/HCLG.sources.json") {
      continue;
    }
    items.push_back({name + "/" + path, TarItem::Kind::kFile, "", e.path().string(), ""});
    pins.push_back({{"path", path},
                    {"size", fileSize(e.path().string())},
                    {"sha256", sha256OfFile(e.path().string())}});
  }
  const std::string zip = served.path() + "/model.zip";
  writeZip(zip, items);
  ModelServer server(served.path());
  ASSERT_TRUE(server.running());
  home.writeCatalog(json::array({{{"locale", "en-US"},
                                  {"engine", "vosk"},
                                  {"name", name},
                                  {"url", server.http("/files/model.zip")},
                                  {"sha256", sha256OfFile(zip)},
                                  {"size", fileSize(zip)},
                                  {"modelFolder", name},
                                  {"sampleRate", 16000},
                                  {"modelFiles", pins}}}));

  const ChildRun first = home.run({"transcribe", "--locale", "en-US", "--input", input});

  EXPECT_EQ(first.exitCode, 0) << first;
  EXPECT_EQ(first.stderrText, "") << first;
  const std::vector<json> records = jsonObjectLines(first.stdoutText);
  ASSERT_FALSE(records.empty()) << first;
  EXPECT_EQ(records.back(), expected) << first;
  const std::string installed = home.storeDir() + "/en-US/" + name + "/graph/";
  EXPECT_TRUE(fs::is_regular_file(installed + "HCLG.fst")) << first;
  EXPECT_TRUE(fs::is_regular_file(installed + "words.txt")) << first;
  EXPECT_EQ(sha256OfFile(installed + "HCLG.fst"), sha256OfFile(system + "/graph/HCLG.fst"));
}

}  // namespace
}  // namespace orvo::testing
