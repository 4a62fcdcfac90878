// Running the tool as a caller would, on a case of the reliability tests:
// through the scripted binary (services from a script, real media reader
// where the script says so) or through the product binary in a private
// home whose catalogue reaches no network.
//
// Every run has a bounded address space (2 GiB, through util-linux's
// prlimit; not under a sanitizer, which reserves more) and a timeout, so
// that a file that makes the tool allocate without bound or hang fails the
// case instead of the machine.
//
// Example:
//   ToolSetup tool = ToolSetup::scripted(script);
//   ToolRun r = tool.run({"transcribe", "--input", path});
//   EXPECT_TRUE(recordsMatch(r.lines, {preparing("en-US"), ...})) << r.run;
#ifndef ORVO_TESTS_RELIABILITY_TOOL_RUN_H_
#define ORVO_TESTS_RELIABILITY_TOOL_RUN_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripted/call_log.h"
#include "support/process_runner.h"
#include "support/records.h"
#include "support/scoped_temp_dir.h"

namespace orvo::reliability {

enum class Tool { kScripted, kProduct };

std::ostream& operator<<(std::ostream& os, Tool tool);

struct ToolRun {
  testing::ChildRun run;
  // Standard output as JSON objects; the test has failed (non-fatally) if
  // a line is not one.
  std::vector<nlohmann::json> lines;
  // The scripted services' calls, in order (empty for the product).
  std::vector<scripted::RecordedCall> calls;

  // The argument of the first call named `name`, or nullopt.
  std::optional<std::string> callArg(std::string_view name) const;
};

// One tool with its own temporary folder (the script and call log, or the
// private home), for one case or for several runs that share it.
class ToolSetup {
 public:
  // The scripted binary on `script` (scripted/script_json.h).
  static ToolSetup scripted(const nlohmann::json& script);
  // The product binary with XDG_DATA_HOME, XDG_CONFIG_HOME and HOME in the
  // temporary folder, LANG=C.UTF-8 and a user catalogue of `models` with
  // "includeBuiltin": false: en-US (the Debian model) is installed and only
  // the given entries can be downloaded.
  static ToolSetup product(const nlohmann::json& models = nlohmann::json::array());
  static ToolSetup make(Tool tool, const nlohmann::json& script);

  Tool tool() const { return tool_; }

  // prlimit options for every later run instead of the 2 GiB address
  // space ("--as=...", "--data=...", "--stack=...", "--nofile=..."); not
  // applied under a sanitizer.
  void setProcessLimits(std::vector<std::string> prlimitOptions) {
    limits_ = std::move(prlimitOptions);
  }
  const testing::ScopedTempDir& dir() const { return *dir_; }

  // The child's options for `args`: program, environment, limits, safety
  // timeout. `base` gives the rest (working directory, signal plan, ...).
  // `wrapper` runs before the tool (for example setpriv and its options).
  testing::ChildOptions options(std::vector<std::string> args, testing::ChildOptions base = {},
                                const std::vector<std::string>& wrapper = {}) const;
  // Runs the tool and reads back its lines and calls.
  ToolRun run(std::vector<std::string> args, testing::ChildOptions base = {},
              const std::vector<std::string>& wrapper = {}) const;
  // Reads back what a run made with options() did.
  ToolRun collect(testing::ChildRun run) const;

  // Product only: the model store folder and its entries, sorted ("" and
  // an empty list when it does not exist).
  std::string storeDir() const;
  std::vector<std::string> storeNames() const;

 private:
  ToolSetup(Tool tool);

  Tool tool_;
  std::shared_ptr<testing::ScopedTempDir> dir_;
  std::string scriptPath_;
  std::string callLogPath_;
  std::vector<std::string> limits_;
};

// Whether this test binary runs under a sanitizer (and so the tools it
// starts do too).
bool underSanitizer();

// Expected records. A text value "re:<pattern>" in an expected record
// matches an actual text that the ECMAScript regular expression <pattern>
// matches as a whole (byte-wise, so literal Chinese text works); every
// other value must be equal. The sequences must have the same length.
::testing::AssertionResult recordsMatch(const std::vector<nlohmann::json>& actual,
                                        const std::vector<nlohmann::json>& expected);

// The shared record builders, under the names these tests use.
using testing::emptyDoneRecord;
using testing::errorRecord;
using testing::preparingRecord;
using testing::transcribingRecord;

// The whole stream of a run that ended: no line after a done or error
// record, exactly one of them, last, and an exit status that goes with it
// (0 after done, 1 after an error of the transcribe command).
::testing::AssertionResult endsWithOneFinalRecord(const ToolRun& r);

// The done record's text and segments agree with the segment records
// before it (the same objects without type and progress, the texts joined
// by line feeds).
::testing::AssertionResult doneRepeatsSegments(const std::vector<nlohmann::json>& lines);

}  // namespace orvo::reliability

#endif  // ORVO_TESTS_RELIABILITY_TOOL_RUN_H_
