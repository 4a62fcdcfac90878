// The fixture of the reliability tests that run the product on the Debian
// en-US model and the LibriVox recordings: skipped when those are missing,
// with small downloadable models made on demand.
#ifndef ORVO_TESTS_RELIABILITY_PRODUCT_MODEL_TEST_H_
#define ORVO_TESTS_RELIABILITY_PRODUCT_MODEL_TEST_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/media_files.h"
#include "reliability/tool_run.h"
#include "support/scoped_temp_dir.h"

namespace orvo::reliability {

class ProductModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (librivoxSamples().empty()) GTEST_SKIP() << "needs the Debian en-US model and test data";
  }

  // The product with one model to download: `locale` in an archive of the
  // Debian acoustic model and a language model of `words`. The archive
  // stays until the test ends.
  ToolSetup productWithModel(const std::string& locale = "en-GB",
                             const std::vector<DictionaryWord>& words = kSmallVocabulary) {
    return ToolSetup::product(
        nlohmann::json::array({makeModelArchive(archives_, locale, words)}));
  }

 private:
  testing::ScopedTempDir archives_;
};

}  // namespace orvo::reliability

#endif  // ORVO_TESTS_RELIABILITY_PRODUCT_MODEL_TEST_H_
