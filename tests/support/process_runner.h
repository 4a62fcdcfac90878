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
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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
  // Standard output is this file, opened for writing (/dev/full, for
  // instance), instead of a pipe. Nothing is captured.
  std::optional<std::string> stdoutFile;

  // The capacity of the standard output pipe in bytes (F_SETPIPE_SZ; the
  // kernel rounds it up to a page); the system's default when unset.
  std::optional<int> stdoutPipeSize;
  // The reader stops reading (without closing its end) once this many
  // complete lines have been read, so that the child's writes block when
  // the pipe is full; it reads the rest only after the child has ended.
  std::optional<int> stopReadingAfterLines;

  std::optional<std::string> workingDirectory;
  std::chrono::milliseconds timeout{60000};

  // Sends `signal` to the child `delay` after the first complete line of
  // its standard output that contains `afterLineContaining` (after the
  // start when that is empty). Sent once; not sent when the child ended
  // before.
  struct SignalPlan {
    int signal = 0;
    std::string afterLineContaining;
    std::chrono::milliseconds delay{0};
    // With an empty afterLineContaining: the delay counts from the moment
    // the child has blocked `signal` (as its /proc status shows), for a
    // signal that comes before anything else happens but cannot find the
    // dynamic loader still at work.
    bool onceBlocked = false;
  };
  std::optional<SignalPlan> sendSignal;
  // The reader goes away mid-run: once this many complete lines have been
  // read, the reading end of standard output is closed (what was read
  // stays in stdoutText; standard error is still read to its end).
  std::optional<int> closeStdoutAfterLines;
  // Called on the test's thread with each complete line of standard output
  // (without its line feed) as it arrives, while the child runs; for
  // example to change the child's input at a given point of its run. With
  // closeStdoutAfterLines, the call for the last line read comes after the
  // reader has gone.
  std::function<void(std::string_view line)> onLine;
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
  // With ChildOptions::sendSignal: whether it was sent, and the time from
  // sending it to the child's end.
  bool signalSent = false;
  std::chrono::milliseconds signalToExit{0};
  // With ChildOptions::closeStdoutAfterLines: whether the reader went
  // away, and the time from then to the child's end.
  bool stdoutClosed = false;
  std::chrono::milliseconds stdoutClosedToExit{0};

  bool exited() const { return startError.empty() && termSignal == 0 && !timedOut; }
};

// A summary for assertion messages: how the child ended and both outputs.
std::ostream& operator<<(std::ostream& os, const ChildRun& run);

// Runs the child to its end (or until the timeout) and returns the result.
//
// When $ORVO_CAPTURE_DIR is set in the test process and the child is the
// product or the scripted binary (run directly, or through a wrapper such
// as prlimit or setpriv whose arguments name the binary's path), a copy of
// the run is kept in that folder for the record checker
// (tests/schema/check_captured_runs.py): run-<id>.out holds standard output
// byte for byte and run-<id>.json describes the run, with the keys
//   "test"        "Suite.Name" of the GoogleTest test that ran the child
//                 (null outside a test); "testBinary" the test program;
//   "tool"        the binary's file name; "args" its arguments; "wrapper"
//                 the argv before it (empty when it was the program);
//   "exitStatus"  the exit status, or null; "termSignal" (0 when none);
//   "timedOut", "signalSent", "stdoutClosed", "stdoutReaderGone" as in
//                 ChildRun and ChildOptions; "stdoutDescriptorClosed"
//                 whether descriptor 1 was in closedDescriptors;
//   "complete"    whether the tool exited on its own with its standard
//                 output read to the end: not timed out, no signal sent
//                 and none ended it, stdout neither closed nor gone;
//   "stdout"      the file name of run-<id>.out.
// Each file appears at once under its final name, the .out file before
// the .json file. A failure to write them fails the current test. A child
// that could not be started leaves nothing.
ChildRun runChild(const ChildOptions& options);

// How many times longer a run of the product may take in this build than
// in a release build, for the safety timeouts of the helpers that run it:
// 4 when the tests (and so the product) are built with a sanitizer, else
// 1. Under a sanitizer libvosk is opened without RTLD_DEEPBIND, so its
// matrix products run on the reference BLAS (about three times slower),
// on top of the sanitizer's own cost.
int productSlowdown();

// The build tree: $ORVO_BUILD_DIR when set (CTest sets it), otherwise the
// tree this test was built in.
std::string buildDir();
// The product binary and the test binary on the scripted services.
std::string productBinaryPath();
std::string scriptedBinaryPath();

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_PROCESS_RUNNER_H_
