// Runs a program as a child process and captures what it did: standard
// output, standard error and how it ended.
//
// The child starts with every signal at its default disposition and an
// empty signal mask, whatever the test process has set. A timeout is a
// safety net against a hung child (it is killed with SIGKILL), not a
// measure of speed.
//
// Example:
//   ChildOptions options;
//   options.program = scriptedBinaryPath();
//   options.args = {"check"};
//   ChildRun run = runChild(options);
//   EXPECT_EQ(run.exitCode, 0) << run;
#ifndef ORVO_TESTS_SUPPORT_PROCESS_RUNNER_H_
#define ORVO_TESTS_SUPPORT_PROCESS_RUNNER_H_

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvo::testing {

struct ChildOptions {
  // Path of the executable (not searched on PATH).
  std::string program;
  // The arguments after argv[0]; any bytes but NUL.
  std::vector<std::string> args;
  // argv[0]; the program path when unset.
  std::optional<std::string> argv0;

  // The child's environment: the test's own (when inheritEnvironment),
  // without `unsetEnvironment`, with `environment` set on top.
  bool inheritEnvironment = true;
  std::vector<std::string> unsetEnvironment;
  std::map<std::string, std::string> environment;

  // Written to the child's standard input, which is then closed; when
  // unset, standard input is /dev/null.
  std::optional<std::string> stdinText;
  // Descriptors closed in the child before it starts (for example 0 or 2),
  // after the standard streams are set up.
  std::vector<int> closedDescriptors;
  // Standard output is a pipe whose reading end is closed before the child
  // runs: the reader has gone away. Nothing is captured.
  bool stdoutReaderGone = false;

  std::optional<std::string> workingDirectory;
  std::chrono::milliseconds timeout{60000};
};

struct ChildRun {
  std::string stdoutText;
  std::string stderrText;
  // The exit status when the child exited, otherwise -1.
  int exitCode = -1;
  // The signal that ended the child, otherwise 0.
  int termSignal = 0;
  bool timedOut = false;
  // Why the child could not be started; empty when it was.
  std::string startError;

  bool exited() const { return startError.empty() && termSignal == 0 && !timedOut; }
};

// A summary for assertion messages: how the child ended and both outputs.
std::ostream& operator<<(std::ostream& os, const ChildRun& run);

// Runs the child to its end (or until the timeout) and returns the result.
ChildRun runChild(const ChildOptions& options);

// The build tree: $ORVO_BUILD_DIR when set (CTest sets it), otherwise the
// tree this test was built in.
std::string buildDir();
// The product binary and the test binary on the scripted services.
std::string productBinaryPath();
std::string scriptedBinaryPath();

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_PROCESS_RUNNER_H_
