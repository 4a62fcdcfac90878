// Running the tool on the scripted services as a child process.
//
// Example:
//   ScopedTempDir dir;
//   ScriptedProcessRun r = runScripted(dir, {{"engine", {{"available", false}}}}, {"check"});
//   EXPECT_EQ(r.run.exitCode, 0) << r.run;
//   EXPECT_FALSE(r.called("engine.supportedLocales"));
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_PROCESS_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_PROCESS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripted/call_log.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

namespace orvo::scripted {

struct ScriptedProcessRun {
  testing::ChildRun run;
  // Standard output as JSON objects (the test has failed if a line is not
  // one).
  std::vector<nlohmann::json> lines;
  // Every call the services received, in order.
  std::vector<RecordedCall> calls;

  bool called(std::string_view name) const;
  // The calls named one of `names`, in order.
  std::vector<RecordedCall> callsNamed(std::initializer_list<std::string_view> names) const;
};

// Writes `script` into `dir`, runs orvo-speech-transcriber-scripted with
// `args`, ORVO_SCRIPTED_ENGINE naming the script and ORVO_SCRIPTED_CALL_LOG
// a fresh file in `dir`, and reads back its lines and calls. `base` gives
// the rest of the child's setup (environment, stdin, ...); its program is
// replaced.
ScriptedProcessRun runScripted(const testing::ScopedTempDir& dir,
                               const nlohmann::json& script,
                               std::vector<std::string> args,
                               testing::ChildOptions base = {});

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_PROCESS_H_
