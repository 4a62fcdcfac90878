/*
 * Runs the tool under test and checks what it printed. A ToolSetup factory fills a temporary
 * folder, options() turns that folder and the caller's arguments into a child command, and run()
 * executes it and hands the result to collect(), which parses standard output and the call log
 * into a ToolRun. The free functions at the end then compare those records with expected ones or
 * check the rules of a finished stream.
 */
#include "reliability/tool_run.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <utility>

#include "support/json_lines.h"

namespace orvo::reliability {
namespace {

using nlohmann::json;

constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kAddressSpaceLimit[] = "--as=2147483648";  // 2 GiB
// Upper bound on any run's timeout, before options() scales it by the build's slowdown.
constexpr std::chrono::milliseconds kSafetyTimeout{30000};

::testing::AssertionResult valueMatches(const json& actual, const json& expected,
                                        const std::string& where) {
  // Tested before plain equality, and at every depth because objects and arrays recurse. `where`
  // grows on the way down, so a failure names its place, such as "record 2.segments[0].text".
  if (expected.is_string() && expected.get<std::string>().rfind("re:", 0) == 0) {
    const std::string pattern = expected.get<std::string>().substr(3);
    if (actual.is_string() && std::regex_match(actual.get<std::string>(), std::regex(pattern))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << where << ": " << actual.dump() << " does not match /" << pattern << "/";
  }
  if (expected.is_object()) {
    if (!actual.is_object()) {
      return ::testing::AssertionFailure() << where << ": " << actual.dump() << " is not an object";
    }
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) {
        return ::testing::AssertionFailure() << where << ": no key \"" << key << "\"";
      }
      auto r = valueMatches(actual[key], value, where + "." + key);
      if (!r) return r;
    }
    // The loop above finds missing keys and unequal values; this one finds extra keys. Together
    // they require the same key set on both sides, so a new field in a record fails the match
    // until the expectation names it.
    for (const auto& [key, value] : actual.items()) {
      if (!expected.contains(key)) {
        return ::testing::AssertionFailure() << where << ": unexpected key \"" << key << "\"";
      }
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      return ::testing::AssertionFailure()
             << where << ": " << actual.dump() << " is not like " << expected.dump();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto r = valueMatches(actual[i], expected[i], where + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Numbers compare by value across JSON number types, so 1 equals 1.0.
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << where << ": " << actual.dump() << " != " << expected.dump();
}

std::string dumpLines(const std::vector<json>& lines) {
  std::ostringstream os;
  for (const json& line : lines) os << "  " << line.dump() << "\n";
  return os.str();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Tool tool) {
  return os << (tool == Tool::kScripted ? "scripted" : "product");
}

std::optional<std::string> ToolRun::callArg(std::string_view name) const {
  for (const scripted::RecordedCall& call : calls) {
    if (call.name == name) return call.arg;
  }
  return std::nullopt;
}

// Copies of a setup share one folder through the shared_ptr, so it lasts until the last copy is
// gone.
ToolSetup::ToolSetup(Tool tool)
    : tool_(tool), dir_(std::make_shared<testing::ScopedTempDir>()), limits_{kAddressSpaceLimit} {}

// Only the script is written here. The call log is just a path until a run creates the file, which
// is why collect() first checks that it exists.
ToolSetup ToolSetup::scripted(const json& script) {
  ToolSetup setup(Tool::kScripted);
  setup.scriptPath_ = setup.dir_->writeFile("script.json", script.dump());
  setup.callLogPath_ = setup.dir_->file("calls.jsonl");
  return setup;
}

// The "config" and "data" folders must match the XDG variables set in options(); otherwise the
// product would not look in this catalogue.
ToolSetup ToolSetup::product(const json& models) {
  ToolSetup setup(Tool::kProduct);
  std::filesystem::create_directories(setup.dir_->file("config/orvo-speech-transcriber"));
  std::filesystem::create_directories(setup.dir_->file("data"));
  const json catalog = {{"includeBuiltin", false}, {"models", models}};
  setup.dir_->writeFile("config/orvo-speech-transcriber/catalog.json", catalog.dump());
  return setup;
}

// For the product the script is ignored and the catalogue has no models.
ToolSetup ToolSetup::make(Tool tool, const json& script) {
  return tool == Tool::kScripted ? scripted(script) : product();
}

// Builds the command from the outside in: wrapper, prlimit with its limits, "--", the tool, its
// arguments. With wrapper {"w"} and args {"transcribe"} the child is "w", and its arguments are
// /usr/bin/prlimit, --as=2147483648, --, the tool's path and transcribe. Without a wrapper prlimit
// itself is the program, and under a sanitizer the tool is.
testing::ChildOptions ToolSetup::options(std::vector<std::string> args, testing::ChildOptions base,
                                         const std::vector<std::string>& wrapper) const {
  const std::string program =
      tool_ == Tool::kScripted ? testing::scriptedBinaryPath() : testing::productBinaryPath();
  if (tool_ == Tool::kScripted) {
    base.environment["ORVO_SCRIPTED_ENGINE"] = scriptPath_;
    base.environment["ORVO_SCRIPTED_CALL_LOG"] = callLogPath_;
  } else {
    base.environment["XDG_DATA_HOME"] = dir_->file("data");
    base.environment["XDG_CONFIG_HOME"] = dir_->file("config");
    base.environment["HOME"] = dir_->path();
    base.environment["LANG"] = "C.UTF-8";
    // These variables take precedence over LANG, so values inherited from the caller's shell would
    // change the product's language.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      base.unsetEnvironment.push_back(name);
    }
  }
  std::vector<std::string> argv = wrapper;
  if (!underSanitizer()) {
    argv.push_back(kPrlimit);
    argv.insert(argv.end(), limits_.begin(), limits_.end());
    argv.push_back("--");
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  base.program = argv.front();
  base.args.assign(argv.begin() + 1, argv.end());
  // The product's own speed in this build scales the timeout and its cap.
  base.timeout *= testing::productSlowdown();
  // Both sides are scaled, so the cap holds in proportion. With a slowdown of 2, a 20 s timeout
  // becomes 40 s and stays, while 40 s becomes 80 s and is cut to 60 s.
  base.timeout = std::min(base.timeout, kSafetyTimeout * testing::productSlowdown());
  return base;
}

ToolRun ToolSetup::run(std::vector<std::string> args, testing::ChildOptions base,
                       const std::vector<std::string>& wrapper) const {
  return collect(testing::runChild(options(std::move(args), std::move(base), wrapper)));
}

ToolRun ToolSetup::collect(testing::ChildRun run) const {
  ToolRun r;
  r.run = std::move(run);
  r.lines = testing::jsonObjectLines(r.run.stdoutText);
  // A run that ended before creating a log leaves `calls` empty without failing the test. A
  // malformed log does fail it, but not fatally, so the caller still gets the run and its lines.
  if (tool_ == Tool::kScripted && std::filesystem::exists(callLogPath_)) {
    StatusOr<std::vector<scripted::RecordedCall>> calls = scripted::readCallLogFile(callLogPath_);
    EXPECT_TRUE(calls.ok()) << calls.status().description();
    if (calls.ok()) r.calls = std::move(calls).value();
    // CallLog::mirrorTo() appends, so a log left here would add this run's calls to those of the
    // next run on the same setup.
    std::filesystem::remove(callLogPath_);
  }
  return r;
}

std::string ToolSetup::storeDir() const {
  return tool_ == Tool::kProduct ? dir_->file("data/orvo-speech-transcriber/models") : "";
}

std::vector<std::string> ToolSetup::storeNames() const {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing store an empty list instead of an exception.
  if (tool_ != Tool::kProduct || !std::filesystem::is_directory(storeDir(), ec)) {
    return names;
  }
  for (const auto& entry : std::filesystem::directory_iterator(storeDir(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

// GCC announces sanitizers by macro, Clang through __has_feature. The second test is nested
// because a preprocessor without __has_feature could not parse its call form on the same line.
bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

::testing::AssertionResult recordsMatch(const std::vector<json>& actual,
                                        const std::vector<json>& expected) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // Unequal lengths make `result` false, so the loop below never runs and expected[i] stays in
  // range. The loop also stops at the first mismatch, and both sequences are then printed in full.
  if (actual.size() != expected.size()) {
    result = ::testing::AssertionFailure()
             << actual.size() << " records, expected " << expected.size();
  }
  for (std::size_t i = 0; result && i < actual.size(); ++i) {
    result = valueMatches(actual[i], expected[i], "record " + std::to_string(i));
  }
  if (result) return result;
  return result << "\nactual:\n" << dumpLines(actual) << "expected:\n" << dumpLines(expected);
}

::testing::AssertionResult endsWithOneFinalRecord(const ToolRun& r) {
  if (!r.run.exited()) return ::testing::AssertionFailure() << "did not exit";
  std::size_t finals = 0;
  for (const json& line : r.lines) {
    const std::string type = line.value("type", "");
    if (type == "done" || type == "error") ++finals;
  }
  // Passing this check also proves that `lines` is not empty, which the back() call below relies
  // on.
  if (finals != 1) {
    return ::testing::AssertionFailure() << finals << " final records";
  }
  const std::string last = r.lines.back().value("type", "");
  if (last != "done" && last != "error") {
    return ::testing::AssertionFailure() << "the final record is not the last line";
  }
  const int expected = last == "done" ? 0 : 1;
  if (r.run.exitCode != expected) {
    return ::testing::AssertionFailure()
           << "exit " << r.run.exitCode << " after a " << last << " record";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult doneRepeatsSegments(const std::vector<json>& lines) {
  // Rebuilds the segment list and the joined text from the segment records, then compares both
  // with the done record.
  if (lines.empty() || lines.back().value("type", "") != "done") {
    return ::testing::AssertionFailure() << "no done record at the end";
  }
  json segments = json::array();
  std::string text;
  for (const json& line : lines) {
    if (line.value("type", "") != "segment") continue;
    // Tests the segment count, not the text, so an empty first segment still gets its separator:
    // "" and "b" join to "\nb".
    if (!segments.empty()) text += "\n";
    segments.push_back({{"start", line["start"]}, {"end", line["end"]}, {"text", line["text"]}});
    text += line.value("text", "");
  }
  const json& done = lines.back();
  if (done["segments"] != segments) {
    return ::testing::AssertionFailure()
           << "segments " << done["segments"].dump() << " != " << segments.dump();
  }
  if (done["text"] != text) {
    return ::testing::AssertionFailure()
           << "text " << done["text"].dump() << " != " << json(text).dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvo::reliability
