// The static graph composed when a Vosk model is installed: from the
// installed small en-US model's two graph parts, in a process of its own.
#include "platform/linux/vosk/static_graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture_files.h"
#include "support/scoped_temp_dir.h"

namespace orvo::vosk {
namespace {

namespace fs = std::filesystem;
using ::orvo::testing::ScopedTempDir;

const std::string kModelDir =
    "/usr/local/share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15";
const std::string kModule = ORVO_TEST_GRAPH_MODULE;

// A copy of the installed model (hard links) as a download leaves it: the
// graph in its two parts, without what setup composed.
std::string partsOnlyCopy(const ScopedTempDir& dir) {
  const std::string copy = dir.path() + "/model";
  fs::copy(kModelDir, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  for (const char* made : {"HCLG.fst", "words.txt", "HCLG.sources.json"}) {
    fs::remove(copy + "/graph/" + made);
  }
  return copy;
}

std::vector<std::string> graphFiles(const std::string& model) {
  std::vector<std::string> names = testing::listDir(model + "/graph");
  return names;
}

class StaticGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kModelDir + "/graph/HCLG.fst")) {
      GTEST_SKIP() << "needs the en-US Vosk model with the graph scripts/setup.sh composes";
    }
  }
};

// The module composes byte for byte the graph and word list that Debian's
// OpenFst tools composed in scripts/setup-vosk.py, which gives the same
// words as the parts (vosk_recognizer_test.cc).
TEST_F(StaticGraphTest, ComposesTheGraphSetupComposed) {
#if defined(__SANITIZE_THREAD__)
  // The composing process has one thread, and a thread sanitizer's
  // allocator makes its composition take minutes.
  GTEST_SKIP() << "nothing for a thread sanitizer to see";
#endif
  ScopedTempDir dir;
  const std::string model = partsOnlyCopy(dir);
  ASSERT_TRUE(hasGraphParts(model));

  const Status composed = composeStaticGraph(model, kModule);

  ASSERT_TRUE(composed.ok()) << composed.description();
  EXPECT_EQ(testing::sha256OfFile(model + "/graph/HCLG.fst"),
            testing::sha256OfFile(kModelDir + "/graph/HCLG.fst"));
  EXPECT_EQ(testing::sha256OfFile(model + "/graph/words.txt"),
            testing::sha256OfFile(kModelDir + "/graph/words.txt"));
  EXPECT_FALSE(hasGraphParts(model));
  // The parts stay as they were; nothing else is left.
  EXPECT_EQ(graphFiles(model), (std::vector<std::string>{"Gr.fst", "HCLG.fst", "HCLr.fst",
                                                         "disambig_tid.int", "phones",
                                                         "words.txt"}));
  // Once composed there is nothing to do.
  EXPECT_TRUE(composeStaticGraph(model, "").ok());
}

// Whatever fails, the model is left as it was, to decode from its parts.
TEST_F(StaticGraphTest, AFailureLeavesTheModelAsItWas) {
  ScopedTempDir scratch;
  const std::string notAModule = scratch.writeFile("graph.so", "not a shared object");
  struct Case {
    const char* name;
    std::string module;
    const char* damaged;  // graph file replaced by text, or nullptr
    const char* expected;
  };
  const Case cases[] = {
      {"no module", scratch.path() + "/none.so", nullptr, "找不到图合成模块"},
      {"not a module", notAModule, nullptr, "无法合成解码图：无法加载图合成模块"},
      {"damaged grammar", kModule, "Gr.fst", "无法合成解码图：无法读取 Gr.fst"},
      {"damaged lexicon", kModule, "HCLr.fst", "无法合成解码图：无法读取 HCLr.fst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string model = partsOnlyCopy(dir);
    if (c.damaged != nullptr) {
      const std::string path = model + "/graph/" + c.damaged;
      fs::remove(path);  // a hard link: the installed file stays
      testing::writeFile(path, "not an fst");
    }
    const std::vector<std::string> before = graphFiles(model);

    const Status composed = composeStaticGraph(model, c.module);

    ASSERT_FALSE(composed.ok());
    EXPECT_EQ(composed.description().rfind(c.expected, 0), 0u) << composed.description();
    EXPECT_EQ(graphFiles(model), before);
    EXPECT_TRUE(hasGraphParts(model));
  }
}

}  // namespace
}  // namespace orvo::vosk
