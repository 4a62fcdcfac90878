#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_lines.h"
#include "support/process_runner.h"
#include "support/scoped_temp_dir.h"

namespace orvo::testing {
namespace {

// Arguments appended after the script become $0, $1 and so on inside it.
ChildOptions shell(std::string script) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(RunChildTest, CapturesBothStreamsAndTheExitStatus) {
  const ChildRun run = runChild(shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
  EXPECT_TRUE(run.exited()) << run;
  EXPECT_EQ(run.exitCode, 3) << run;
  EXPECT_EQ(run.stdoutText, "out\n");
  EXPECT_EQ(run.stderrText, "err");
}

TEST(RunChildTest, PassesArgumentsByteForByte) {
  ChildOptions options = shell("printf '%s|' \"$0\" \"$@\"");
  // "zero" fills $0 and the rest fill "$@". The empty argument must show up as two bars in a row,
  // and the lone 0xff byte shows that arguments need not be UTF-8.
  options.args.insert(options.args.end(), {"zero", "a b", "", "\xc3\xa9\xff"});
  const ChildRun run = runChild(options);
  EXPECT_EQ(run.stdoutText, "zero|a b||\xc3\xa9\xff|") << run;
}

TEST(RunChildTest, FeedsStandardInputAndDefaultsToDevNull) {
  ChildOptions fed = shell("cat");
  // At 200001 bytes the text exceeds the usual 64 KiB Linux pipe in both directions. The runner
  // has to read while it writes: if it sent all the input first, `cat` would block on its full
  // output and both sides would wait forever.
  fed.stdinText = std::string(200000, 'x') + "\n";
  EXPECT_EQ(runChild(fed).stdoutText, *fed.stdinText);

  // /dev/null gives `cat` an immediate end of file, so "end" is the whole output.
  const ChildRun none = runChild(shell("cat; echo end"));
  EXPECT_EQ(none.stdoutText, "end\n") << none;
}

TEST(RunChildTest, BuildsTheEnvironment) {
  ::setenv("ORVO_RUNNER_INHERITED", "kept", 1);
  ::setenv("ORVO_RUNNER_REMOVED", "gone", 1);
  // `${NAME-unset}` prints "unset" only when the variable is absent, not when it is empty, so a
  // removed variable can be told from a blanked one.
  ChildOptions options = shell(
      "printf '%s,%s,%s' \"$ORVO_RUNNER_INHERITED\" \"${ORVO_RUNNER_REMOVED-unset}\" "
      "\"$ORVO_RUNNER_SET\"");
  options.unsetEnvironment = {"ORVO_RUNNER_REMOVED"};
  options.environment = {{"ORVO_RUNNER_SET", "new value"}};
  EXPECT_EQ(runChild(options).stdoutText, "kept,unset,new value");

  // Without inheritance the first variable expands to nothing, while the explicitly set one still
  // arrives.
  options.inheritEnvironment = false;
  EXPECT_EQ(runChild(options).stdoutText, ",unset,new value");
}

// The test process ignores SIGPIPE (so that writing to a finished child
// cannot kill it); the child must not inherit that. With SIGPIPE ignored,
// `yes` would complain about the broken pipe on standard error.
TEST(RunChildTest, ChildGetsDefaultSignalDispositions) {
  const ChildRun run = runChild(shell("yes | head -n 1"));
  EXPECT_EQ(run.stdoutText, "y\n") << run;
  EXPECT_EQ(run.stderrText, "") << run;
}

TEST(RunChildTest, ReportsTheSignalThatEndedTheChild) {
  // The child writes only after reading its input, which the runner sends
  // once the reading end of standard output is closed.
  ChildOptions options = shell("read line; echo hello; echo survived >&2");
  options.stdinText = "go\n";
  options.stdoutReaderGone = true;
  const ChildRun run = runChild(options);
  EXPECT_EQ(run.termSignal, SIGPIPE) << run;
  EXPECT_FALSE(run.exited());
  // `echo` runs within the shell, so SIGPIPE ends the shell at "hello". Any text here would mean
  // that it went on to the second echo.
  EXPECT_EQ(run.stderrText, "");
}

TEST(RunChildTest, RunsInTheWorkingDirectoryAndReportsStartFailures) {
  ScopedTempDir dir;
  ChildOptions options = shell("pwd -P");
  options.workingDirectory = dir.path();
  // `pwd -P` prints the path with links resolved, so the expected path is made canonical too; the
  // temporary directory may lie behind a link.
  EXPECT_EQ(runChild(options).stdoutText,
            std::filesystem::canonical(dir.path()).string() + "\n");

  ChildOptions missingOptions;
  // file() only joins the names, so this path does not exist and the start must fail.
  missingOptions.program = dir.file("no-such-binary");
  const ChildRun missing = runChild(missingOptions);
  EXPECT_FALSE(missing.startError.empty());
  EXPECT_FALSE(missing.exited());
}

TEST(RunChildTest, KillsAChildThatOutlivesItsTimeout) {
  // `exec` makes sleep the child itself, so SIGKILL hits it directly. A separate sleep process
  // could outlive the shell and hold the output pipes open.
  ChildOptions options = shell("exec sleep 60");
  options.timeout = std::chrono::milliseconds(100);
  const ChildRun run = runChild(options);
  EXPECT_TRUE(run.timedOut) << run;
  EXPECT_EQ(run.termSignal, SIGKILL) << run;
}

// The signal goes out after the line that names it has been read (the
// shell's trap shows it arrived then), and the time to the child's end is
// measured from it.
TEST(RunChildTest, SendsTheSignalAfterTheGivenLine) {
  // A shell runs its trap only after the current foreground command ends, so the short sleeps keep
  // the reaction quick. The trap exits with 7, which makes this a normal exit and not a death by
  // signal.
  ChildOptions options = shell(
      "trap 'echo caught; exit 7' TERM; echo first; echo ready; "
      "while :; do sleep 0.01; done");
  options.sendSignal = ChildOptions::SignalPlan{SIGTERM, "ready"};
  const ChildRun run = runChild(options);
  EXPECT_TRUE(run.signalSent) << run;
  EXPECT_EQ(run.exitCode, 7) << run;
  EXPECT_EQ(run.stdoutText, "first\nready\ncaught\n") << run;
  EXPECT_LT(run.signalToExit, std::chrono::milliseconds(5000)) << run;

  // No line contains this text, so the signal is never due and the endless loop runs into the 300
  // ms timeout.
  options.sendSignal->afterLineContaining = "never printed";
  options.timeout = std::chrono::milliseconds(300);
  const ChildRun unsent = runChild(options);
  EXPECT_FALSE(unsent.signalSent) << unsent;
  EXPECT_TRUE(unsent.timedOut) << unsent;
}

TEST(RunChildTest, ReaderGoesAwayAfterTheGivenLines) {
  // With SIGPIPE at its default, the first write after the close kills the
  // shell.
  ChildOptions options = shell("echo one; echo two; while :; do echo more; sleep 0.01; done");
  options.closeStdoutAfterLines = 2;
  std::vector<std::string> seen;
  options.onLine = [&](std::string_view line) { seen.emplace_back(line); };
  const ChildRun run = runChild(options);
  EXPECT_TRUE(run.stdoutClosed) << run;
  EXPECT_EQ(run.termSignal, SIGPIPE) << run;
  // Only the first 8 bytes are fixed: the read that completes "two" may also bring in a "more"
  // line written before the close.
  EXPECT_EQ(run.stdoutText.substr(0, 8), "one\ntwo\n") << run;
  // The callback stops with the line that triggers the close, even if more text was already read.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  // `name` is kept as a pointer and must outlive the object, as string literals do. The old value
  // is copied before setenv, which may invalidate the string getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty when the variable did not exist, which differs from an existing variable with an empty
  // value: the first is unset again, the second set back to "".
  std::optional<std::string> old_;
};

// A directory that does not exist gives an empty set instead of an exception, which the first
// snapshot needs because the capture folder is not there yet. The set also sorts the names.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// One child and the metadata its capture must hold.
struct CaptureCase {
  const char* name;
  // The child, from the stand-ins for the two binaries.
  std::function<ChildOptions()> options;
  // When false, no file may appear and the expected values below are not looked at.
  bool kept;
  const char* tool;
  nlohmann::json wrapper;
  nlohmann::json args;
  // A number for a child that exited, null for one ended by a signal.
  nlohmann::json exitStatus;
  bool complete;
};

// The runs of the two binaries, and only theirs, are kept with what the
// record checker needs; stand-ins named like them play the tool.
TEST(RunChildTest, KeepsRunsOfTheToolInTheCaptureFolder) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Prints one JSON line holding the first argument, then exits with 4. With "wait" it turns into
  // a sleep after that line, leaving time for a signal.
  const std::string script =
      "#!/bin/sh\nprintf '{\"a\":\"%s\"}\\n' \"$1\"\n"
      "[ \"$1\" = wait ] && exec sleep 60\nexit 4\n";
  for (const char* name : {"orvo-speech-transcriber", "orvo-speech-transcriber-scripted"}) {
    ::chmod(dir.writeFile(name, script).c_str(), 0755);
  }
  const std::string captures = dir.file("captures");  // made on first use
  const ScopedEnv build("ORVO_BUILD_DIR", dir.path());
  const ScopedEnv capture("ORVO_CAPTURE_DIR", captures);

  const auto tool = [](std::vector<std::string> args) {
    ChildOptions options;
    options.program = productBinaryPath();
    options.args = std::move(args);
    return options;
  };
  // In the first case the argument byte 0xff is expected as U+FFFD, since JSON text has to be
  // valid UTF-8. The child itself still receives the raw byte.
  const CaptureCase kCases[] = {
      {"the product", [&] { return tool({"check", "x\xff"}); }, true,
       "orvo-speech-transcriber", nlohmann::json::array(), {"check", "x\xef\xbf\xbd"}, 4, true},
      {"behind a wrapper",
       [&] {
         ChildOptions options;
         options.program = "/usr/bin/env";
         // The binary's path splits the argv: what stands before it, with `env` first, is the
         // wrapper, and only "transcribe" after it counts as an argument.
         options.args = {"-u", "X", scriptedBinaryPath(), "transcribe"};
         return options;
       },
       true, "orvo-speech-transcriber-scripted", {"/usr/bin/env", "-u", "X"}, {"transcribe"}, 4,
       true},
      {"killed by the test",
       [&] {
         ChildOptions options = tool({"wait"});
         // The script's own line {"a":"wait"} triggers the signal, so the output is already
         // written when the child is killed. The exit status is then null and the run incomplete.
         options.sendSignal = ChildOptions::SignalPlan{SIGKILL, "wait"};
         return options;
       },
       true, "orvo-speech-transcriber", nlohmann::json::array(), {"wait"}, nullptr, false},
      {"stdout closed by the test",
       [&] {
         ChildOptions options = tool({"one"});
         // The script writes nothing after its one line, so it still exits with 4. The run counts
         // as incomplete all the same, because the reader left before the end of the output.
         options.closeStdoutAfterLines = 1;
         return options;
       },
       true, "orvo-speech-transcriber", nlohmann::json::array(), {"one"}, 4, false},
      {"another program", [] { return shell("echo '{}'"); }, false, "", {}, {}, {}, false},
  };
  for (const CaptureCase& c : kCases) {
    // The folder is shared by all cases, so the files of this run are found as the difference from
    // this snapshot.
    const std::set<std::string> before = filesIn(captures);
    const ChildRun run = runChild(c.options());
    std::vector<std::string> added;
    for (const std::string& name : filesIn(captures)) {
      if (before.count(name) == 0) added.push_back(name);
    }
    if (!c.kept) {
      EXPECT_TRUE(added.empty()) << c.name;
      continue;
    }
    // run-<id>.json and run-<id>.out, no temporary file left.
    ASSERT_EQ(added.size(), 2u) << c.name << ": " << ::testing::PrintToString(added);
    ASSERT_EQ(added[0].substr(0, 4), "run-") << c.name;
    const std::string stem = added[0].substr(0, added[0].rfind('.'));
    // `added` comes from a sorted set, so .json stands before .out. Equal stems show that both
    // files belong to one run.
    EXPECT_EQ(added, (std::vector<std::string>{stem + ".json", stem + ".out"})) << c.name;

    std::ifstream metaFile(captures + "/" + stem + ".json");
    // With exceptions turned off, malformed text gives a discarded value, which fails the
    // is_object check below instead of throwing.
    const nlohmann::json meta = nlohmann::json::parse(metaFile, nullptr, false);
    ASSERT_TRUE(meta.is_object()) << c.name;
    EXPECT_EQ(meta["test"], "RunChildTest.KeepsRunsOfTheToolInTheCaptureFolder") << c.name;
    EXPECT_EQ(meta["testBinary"], "test_support_test") << c.name;
    EXPECT_EQ(meta["tool"], c.tool) << c.name;
    EXPECT_EQ(meta["wrapper"], c.wrapper) << c.name;
    EXPECT_EQ(meta["args"], c.args) << c.name;
    EXPECT_EQ(meta["exitStatus"], c.exitStatus) << c.name << run;
    EXPECT_EQ(meta["complete"], c.complete) << c.name << run;
    // These fields are compared with the returned result and not with the table, so the record and
    // the ChildRun must agree.
    EXPECT_EQ(meta["timedOut"], run.timedOut) << c.name;
    EXPECT_EQ(meta["signalSent"], run.signalSent) << c.name;
    EXPECT_EQ(meta["stdoutClosed"], run.stdoutClosed) << c.name;
    EXPECT_EQ(meta["termSignal"], run.termSignal) << c.name;
    EXPECT_EQ(meta["stdout"], stem + ".out") << c.name;

    std::ifstream outFile(captures + "/" + stem + ".out", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string out((std::istreambuf_iterator<char>(outFile)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(out, run.stdoutText) << c.name;
  }
}

TEST(ScopedTempDirTest, RemovesEverythingItHolds) {
  // Declared outside the inner scope so that the path can still be checked after `dir` is
  // destroyed.
  std::string path;
  {
    ScopedTempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    const std::string file = dir.writeFile("a.txt", "content");
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "content");
    // A directory the test made unreadable does not stop the clean-up.
    std::filesystem::create_directories(dir.file("locked/inner"));
    // The file lies two levels down, so the clean-up has to regain access to `locked` before it
    // can reach and remove it.
    dir.writeFile("locked/inner/b.txt", "x");
    ::chmod(dir.file("locked").c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

struct JsonLinesCase {
  const char* text;
  bool ok;
  // Compared only when `ok` is true; rejected texts carry 0 as a filler.
  std::size_t lines;
};

// Each rejected text breaks one rule, so a failure points to that rule. Repeated keys are refused
// at any depth, but the same key in two different objects is fine.
TEST(JsonLinesTest, AcceptsOnlyWholeLinesOfSingleObjects) {
  static const JsonLinesCase kCases[] = {
      {"", true, 0},
      {"{}\n", true, 1},
      {"{\"a\":1}\n{\"b\":[{\"c\":null}],\"t\":\"\xe4\xbd\xa0\"}\n", true, 2},
      {"{\"a\":{\"b\":1},\"b\":1}\n", true, 1},  // same key, other object
      {"{\"a\":1}", false, 0},                  // no line feed at the end
      {"{\"a\":1}\n\n", false, 0},              // an empty line
      {"[1]\n", false, 0},
      {"\"text\"\n", false, 0},
      {"{\"a\":1} {\"b\":2}\n", false, 0},      // two values on a line
      {"{\"a\":1,\"a\":2}\n", false, 0},
      {"{\"o\":{\"b\":1,\"b\":1}}\n", false, 0},
      {"{\"a\":\"\xff\"}\n", false, 0},         // not UTF-8
      {"{\"a\":NaN}\n", false, 0},
  };
  for (const JsonLinesCase& c : kCases) {
    std::vector<nlohmann::json> lines;
    const ::testing::AssertionResult r = parseJsonObjectLines(c.text, &lines);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << r.message();
    if (c.ok) {
      EXPECT_EQ(lines.size(), c.lines) << c.text;
    }
  }
}

TEST(JsonLinesTest, ObjectsCompareRegardlessOfKeyOrder) {
  std::vector<nlohmann::json> lines;
  ASSERT_TRUE(parseJsonObjectLines("{\"b\":2,\"a\":[\"x\"]}\n", &lines));
  // Stops the test before lines[0] could be read from an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  // nlohmann::json keeps object keys sorted, so the order in the text does not affect the
  // comparison.
  EXPECT_EQ(lines[0], (nlohmann::json{{"a", nlohmann::json::array({"x"})}, {"b", 2}}));
}

TEST(JsonLinesTest, OrderedLinesKeepTheirKeyOrder) {
  // Takes lines already split, without line feeds, unlike parseJsonObjectLines.
  const std::vector<nlohmann::ordered_json> lines =
      orderedJsonLines({"{\"b\":2,\"a\":1}", "{\"c\":3}"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (nlohmann::ordered_json{{"b", 2}, {"a", 1}}));
  // ordered_json compares its members in sequence, so the same pairs in another order are unequal.
  // This shows that the check above really tests the order.
  EXPECT_NE(lines[0], (nlohmann::ordered_json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(lines[1], (nlohmann::ordered_json{{"c", 3}}));
}

}  // namespace
}  // namespace orvo::testing
