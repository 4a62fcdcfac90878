// Reading a child's standard output as JSON lines.
#ifndef ORVO_TESTS_SUPPORT_JSON_LINES_H_
#define ORVO_TESTS_SUPPORT_JSON_LINES_H_

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvo::testing {

// Parses `text` as lines, each ending in a line feed and each exactly one
// JSON object (no empty line, no unterminated last line, no duplicate key
// in any object). On success `*lines` holds the objects, in order; compare
// them with nlohmann::json values, which ignore key order.
::testing::AssertionResult parseJsonObjectLines(std::string_view text,
                                                std::vector<nlohmann::json>* lines);

// Like parseJsonObjectLines, but fails the current test (non-fatally) on
// the first bad line and returns the objects parsed before it.
std::vector<nlohmann::json> jsonObjectLines(std::string_view text);

// Each of `lines` parsed as JSON keeping its key order, for comparing a
// writer's lines with records built field by field in the order the
// writer must use.
std::vector<nlohmann::ordered_json> orderedJsonLines(const std::vector<std::string>& lines);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_JSON_LINES_H_
