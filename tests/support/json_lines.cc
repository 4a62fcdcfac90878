/*
 * Splits text at line feeds and parses each piece as one JSON object, refusing input that a plain
 * parse would accept, such as an object that names a key twice. The strict path stops at the first
 * bad line and reports its number; a wrapper turns that report into a non-fatal test failure and
 * hands back the objects gathered so far. The order-keeping variant makes none of these checks and
 * throws on malformed text.
 */
#include "support/json_lines.h"

#include <set>
#include <string>

namespace orvo::testing {
namespace {

using nlohmann::json;

// One line as one JSON object, or why not.
::testing::AssertionResult parseObjectLine(std::string_view line, json* out) {
  std::vector<std::set<std::string>> keysPerObject;
  std::string duplicate;
  // A parsed object keeps one entry per key, so a repeat shows only during parsing. Each open
  // object has its own key set: {"a":{"a":1}} passes because the inner key goes into a second set,
  // while {"a":1,"a":2} fails on its second insert.
  const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event,
                                               json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keysPerObject.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!keysPerObject.empty() &&
            !keysPerObject.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::object_end:
        if (!keysPerObject.empty()) keysPerObject.pop_back();
        break;
      default:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  // With exceptions off, malformed text, an empty line included, gives a discarded value.
  json value = json::parse(line, noteKeys, false);
  if (value.is_discarded()) return ::testing::AssertionFailure() << "not JSON";
  if (!duplicate.empty()) {
    return ::testing::AssertionFailure() << "duplicate key \"" << duplicate << "\"";
  }
  if (!value.is_object()) return ::testing::AssertionFailure() << "not a JSON object";
  *out = std::move(value);
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult parseJsonObjectLines(std::string_view text,
                                                std::vector<json>* lines) {
  lines->clear();
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    // Empty text never gets here and counts as zero lines, which succeeds.
    if (end == std::string_view::npos) {
      return ::testing::AssertionFailure()
             << "line " << lineNumber << " has no line feed: " << text;
    }
    const std::string_view line = text.substr(0, end);
    json value;
    if (::testing::AssertionResult r = parseObjectLine(line, &value); !r) {
      return ::testing::AssertionFailure()
             << "line " << lineNumber << ": " << r.message() << ": " << line;
    }
    lines->push_back(std::move(value));
    text.remove_prefix(end + 1);
  }
  return ::testing::AssertionSuccess();
}

std::vector<json> jsonObjectLines(std::string_view text) {
  std::vector<json> lines;
  if (::testing::AssertionResult r = parseJsonObjectLines(text, &lines); !r) {
    ADD_FAILURE() << r.message();
  }
  return lines;
}

std::vector<nlohmann::ordered_json> orderedJsonLines(const std::vector<std::string>& lines) {
  std::vector<nlohmann::ordered_json> parsed;
  parsed.reserve(lines.size());
  for (const std::string& line : lines) parsed.push_back(nlohmann::ordered_json::parse(line));
  return parsed;
}

}  // namespace orvo::testing
