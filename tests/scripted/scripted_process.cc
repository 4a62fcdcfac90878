/*
 * Runs the scripted binary as a child process and gathers what it left behind. The script goes in
 * through a file, the calls come back through a log file, and both paths reach the child in its
 * environment.
 */
#include "scripted/scripted_process.h"

#include <atomic>
#include <utility>

#include <gtest/gtest.h>

#include "support/json_lines.h"

namespace orvo::scripted {

bool ScriptedProcessRun::called(std::string_view name) const {
  for (const RecordedCall& call : calls) {
    if (call.name == name) return true;
  }
  return false;
}

std::vector<RecordedCall> ScriptedProcessRun::callsNamed(
    std::initializer_list<std::string_view> names) const {
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls) {
    for (std::string_view name : names) {
      if (call.name == name) {
        out.push_back(call);
        // Stops at the first match, so a name listed twice does not add the call twice.
        break;
      }
    }
  }
  return out;
}

ScriptedProcessRun runScripted(const testing::ScopedTempDir& dir,
                               const nlohmann::json& script,
                               std::vector<std::string> args,
                               testing::ChildOptions base) {
  // Numbers the files per run, such as script-0.json and calls-0.jsonl, so runs sharing a
  // directory do not mix their logs, which the child appends to.
  static std::atomic<int> counter{0};
  const std::string n = std::to_string(counter++);
  const std::string scriptPath = dir.writeFile("script-" + n + ".json", script.dump());
  const std::string logPath = dir.file("calls-" + n + ".jsonl");

  base.program = testing::scriptedBinaryPath();
  base.args = std::move(args);
  base.environment["ORVO_SCRIPTED_ENGINE"] = scriptPath;
  base.environment["ORVO_SCRIPTED_CALL_LOG"] = logPath;

  ScriptedProcessRun result;
  result.run = testing::runChild(base);
  result.lines = testing::jsonObjectLines(result.run.stdoutText);
  StatusOr<std::vector<RecordedCall>> calls = readCallLogFile(logPath);
  // A run that made no call at all leaves no file.
  if (calls.ok()) result.calls = std::move(calls).value();
  return result;
}

}  // namespace orvo::scripted
