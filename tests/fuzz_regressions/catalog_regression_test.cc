// Catalogue documents found by fuzz/fuzz_catalog.cc.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/models/catalog.h"

namespace orvo::models {
namespace {

constexpr char kHex[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string fileListDocument(const std::string& modelSize,
                             const std::string& otherSize) {
  const std::string sha = std::string("\"sha256\":\"") + kHex + "\"";
  return "[{\"locale\":\"en\",\"files\":["
         "{\"path\":\"am/mdef\",\"url\":\"https://127.0.0.1/a\"," + sha +
         ",\"size\":" + modelSize + "},"
         "{\"path\":\"x.lm\",\"url\":\"https://127.0.0.1/l\"," + sha +
         ",\"size\":" + otherSize + "},"
         "{\"path\":\"x.dic\",\"url\":\"https://127.0.0.1/d\"," + sha +
         ",\"size\":1}],"
         "\"acousticModel\":\"am\",\"languageModel\":\"x.lm\","
         "\"dictionary\":\"x.dic\"}]";
}

// File sizes whose sum does not fit 64 bits must not wrap around into a
// small total: either the entry is refused, or its total is unknown or at
// least as large as each of its files.
TEST(CatalogRegressionTest, TotalSizeDoesNotWrapAround) {
  struct Case {
    const char* modelSize;
    const char* otherSize;
  };
  static constexpr Case kCases[] = {
      {"18446744073709551615", "2"},
      {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551614", "18446744073709551614"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.modelSize) + " + " + c.otherSize + " + 1");
    const std::optional<CatalogDocument> doc =
        parseCatalog(fileListDocument(c.modelSize, c.otherSize));
    ASSERT_TRUE(doc.has_value());
    if (doc->entries.empty()) {
      EXPECT_EQ(doc->skippedEntries, 1);
      continue;
    }
    const CatalogEntry& entry = doc->entries.front();
    std::uint64_t largest = 0;
    for (const CatalogFile& file : entry.files) {
      ASSERT_TRUE(file.size.has_value());
      largest = std::max(largest, *file.size);
    }
    const std::optional<std::uint64_t> total = entry.totalSize();
    if (total) {
      EXPECT_GE(*total, largest);
    }
  }
}

}  // namespace
}  // namespace orvo::models
