// Texts that reach records from outside the tool and are not valid UTF-8:
// the words of a model whose dictionary is Latin-1, the name of an entry in
// a model archive, a folder named by the environment. Each ill-formed
// sequence is written as U+FFFD and no record is lost: the run ends with
// its whole record sequence, the status that goes with it and nothing on
// standard error.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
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

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

class OutputTextTest : public ProductModelTest {};

// The Debian acoustic model with a Latin-1 vocabulary: every word the
// decoder writes holds a byte that is not UTF-8.
TEST_F(OutputTextTest, Latin1ModelKeepsItsSegmentsAndDoneRecord) {
  const std::vector<DictionaryWord> latin1 = {
      {"h\xE9llo", "HH AH L OW"}, {"w\xF6rld", "W ER L D"}, {"y\xE9s", "Y EH S"},
      {"caf\xE9", "K AE F EY"},  {"na\xEFve", "N AY IY V"}};
  const ToolSetup setup = productWithModel("en-GB", latin1);
  const std::string input = librivoxSamples().front();

  const ToolRun r = setup.run({"transcribe", "--locale", "en-GB", "--input", input});

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.exitCode, 0) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  EXPECT_TRUE(doneRepeatsSegments(r.lines)) << r.run;
  ASSERT_GE(r.lines.size(), 4u) << r.run;  // preparing, downloads, transcribing, done
  EXPECT_EQ(r.lines.front(), preparingRecord("en-GB")) << r.run;
  const std::set<std::string> repaired = {"h" + kReplacement + "llo", "w" + kReplacement + "rld",
                                          "y" + kReplacement + "s", "caf" + kReplacement,
                                          "na" + kReplacement + "ve"};
  int segments = 0;
  for (const json& line : r.lines) {
    if (line.value("type", "") != "segment") continue;
    ++segments;
    std::istringstream words(line.value("text", ""));
    for (std::string word; words >> word;) {
      EXPECT_TRUE(repaired.count(word) == 1) << "word \"" << word << "\" in " << line.dump();
    }
  }
  EXPECT_GT(segments, 0) << r.run;
}

// An archive entry that climbs out of the model folder, with a name that
// is not UTF-8: the refusal names it (repaired), the run ends with it.
TEST_F(OutputTextTest, RefusedArchiveEntryWithABadNameIsReported) {
  testing::ScopedTempDir source;
  const std::string archive = source.file("evil.tar.gz");
  runFixtureTool({"python3", "-c",
                  "import io, sys, tarfile\n"
                  "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT,\n"
                  "                  encoding='utf-8', errors='surrogateescape') as t:\n"
                  "    data = b'x'\n"
                  "    info = tarfile.TarInfo(b'../evil\\xff.txt'.decode('utf-8', 'surrogateescape'))\n"
                  "    info.size = len(data)\n"
                  "    t.addfile(info, io.BytesIO(data))\n",
                  archive});
  const json entry = {{"locale", "en-GB"},
                      {"url", "file://" + archive},
                      {"sha256", sha256OfFile(archive)},
                      {"size", fs::file_size(archive)},
                      {"acousticModel", "model/am"},
                      {"languageModel", "model/lm.arpa"},
                      {"dictionary", "model/dict"}};
  const ToolSetup setup = ToolSetup::product(json::array({entry}));
  const std::string input = makeToneWav(setup.dir(), "in.wav", 0.5);

  const ToolRun r = setup.run({"transcribe", "--locale", "en-GB", "--input", input});

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  ASSERT_GE(r.lines.size(), 2u) << r.run;
  EXPECT_EQ(r.lines.front(), preparingRecord("en-GB")) << r.run;
  for (std::size_t i = 1; i + 1 < r.lines.size(); ++i) {
    EXPECT_EQ(r.lines[i].value("stage", ""), "downloading_model") << r.lines[i].dump();
  }
  EXPECT_TRUE(recordsMatch({r.lines.back()},
                           {errorRecord("asset_install_failed",
                                        "re:语音模型准备失败：.*\\.\\./evil" + kReplacement +
                                            "\\.txt.*")}))
      << r.run;
  // Only the reservation of the locale stays.
  for (const std::string& name : setup.storeNames()) {
    EXPECT_EQ(name, "reservations.json") << "left in the store: " << name;
  }
}

// XDG_DATA_HOME names a folder that cannot be made, with a byte that is
// not UTF-8 in its name: the installation's failure names the folder.
TEST_F(OutputTextTest, DataFolderWithABadNameIsReported) {
  const ToolSetup setup = productWithModel();
  const std::string input = makeToneWav(setup.dir(), "in.wav", 0.5);
  testing::ChildOptions base;
  base.environment["XDG_DATA_HOME"] = "/proc/bad\xFF";

  // ToolSetup sets XDG_DATA_HOME itself: the options it builds are changed
  // afterwards.
  testing::ChildOptions options =
      setup.options({"transcribe", "--locale", "en-GB", "--input", input}, base);
  options.environment["XDG_DATA_HOME"] = "/proc/bad\xFF";
  const ToolRun r = setup.collect(testing::runChild(options));

  ASSERT_TRUE(endsWithOneFinalRecord(r)) << r.run;
  EXPECT_EQ(r.run.stderrText, "") << r.run;
  ASSERT_GE(r.lines.size(), 2u) << r.run;
  EXPECT_EQ(r.lines.front(), preparingRecord("en-GB")) << r.run;
  EXPECT_TRUE(recordsMatch({r.lines.back()},
                           {errorRecord("asset_install_failed",
                                        "re:语音模型准备失败：.*/proc/bad" + kReplacement + ".*")}))
      << r.run;

  // check lists what it can and answers as always.
  testing::ChildOptions checkOptions = setup.options({"check"});
  checkOptions.environment["XDG_DATA_HOME"] = "/proc/bad\xFF";
  const ToolRun check = setup.collect(testing::runChild(checkOptions));
  EXPECT_EQ(check.run.exitCode, 0) << check.run;
  EXPECT_EQ(check.run.stderrText, "") << check.run;
  ASSERT_EQ(check.lines.size(), 1u) << check.run;
  EXPECT_EQ(check.lines[0]["available"], true) << check.run;
}

}  // namespace
}  // namespace orvo::reliability
