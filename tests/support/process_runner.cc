/*
 * Starts a program with chosen arguments, environment, descriptors and working directory, then
 * drives it from a single poll loop while collecting both output streams. The same loop feeds
 * input, sends a planned signal, closes or pauses the reading of standard output after a number of
 * lines, and kills the child at the deadline. Once the child has been reaped, a run of the tool is
 * also stored, with a JSON description, if a capture folder is set. A failure before the child
 * exists is reported in startError, so look at that text before trusting the exit fields.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace orvo::testing {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1 so that one object alone closes the descriptor; a second close could
  // hit an unrelated file that has since been given the same number.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Each end can be dropped by itself, which is how the run code signals end of file or a reader
// that has gone.
struct Pipe {
  Fd read;
  Fd write;
};

bool makePipe(Pipe& p, std::string& error) {
  int fds[2];
  // Both ends are close-on-exec, so the child keeps only the copies made by dup2. Otherwise it
  // would hold the write end of its own input pipe and never see end of file there.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// Writing to a child that has stopped reading must fail with EPIPE, not
// kill the test.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  // The setting holds for the whole test process and is not undone; the spawn attributes put the
  // child back to the default.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The order decides conflicts: inherited variables first, then removals, then explicit values. A
// name that is both unset and given in options.environment therefore ends up set. The map leaves
// one entry per name.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inheritEnvironment) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // Only the first equals sign splits, so A=b=c gives the name A and the value b=c.
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const std::string& name : options.unsetEnvironment) vars.erase(name);
  for (const auto& [name, value] : options.environment) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers are good only while texts lives and is not changed. The closing null marks the end
// of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Ties the spawn actions and attributes to a scope, so that each return path releases them.
// Copying is off because two objects would destroy the same state.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Makes at most one successful read, up to 65536 bytes, and goes back to poll, so a chatty stream
// cannot starve the other pipes. EAGAIN leaves the pipe open; end of file or another error clears
// open, which takes the pipe out of the poll loop.
void appendAvailable(int fd, std::string& out, bool& open) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    open = false;
    return;
  }
}

// Where the tool sits in the child's argv: 0 when it is the program,
// i + 1 when it is args[i] behind a wrapper; nullopt when the child is not
// the tool.
std::optional<std::size_t> toolPosition(const ChildOptions& options) {
  // Paths are compared as text, so another spelling of the same file, such as a relative path, is
  // not recognised.
  const std::string tools[] = {productBinaryPath(), scriptedBinaryPath()};
  const auto isTool = [&](const std::string& path) {
    return std::find(std::begin(tools), std::end(tools), path) != std::end(tools);
  };
  if (isTool(options.program)) return 0;
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    // For program env with args A=1, tool, x, the tool is args[1] and the result is 2, its index
    // once the program is put in front.
    if (isTool(options.args[i])) return i + 1;
  }
  return std::nullopt;
}

// "Suite.Name" of the running test, as CTest names it; null outside one.
nlohmann::json currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return nullptr;
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A name no other run of any test process takes: the process id, the
// time this process first kept a run and a count.
std::string nextCaptureStem() {
  // Static, so the clock is read once per process and only the count changes between stems. The
  // mark keeps names apart when the system hands out a process id again.
  static const long long processMark = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  }();
  static std::atomic<unsigned> count{0};
  return "run-" + std::to_string(::getpid()) + "-" + std::to_string(processMark) + "-" +
         std::to_string(count.fetch_add(1));
}

// Writes `content` to dir/name through a temporary name, so that the file
// is never seen half written.
bool writeAtomically(const std::filesystem::path& dir, const std::string& name,
                     std::string_view content, std::string& error) {
  // The temporary file is in the target's own folder because rename replaces a file atomically
  // only within one file system.
  const std::filesystem::path temporary = dir / (".tmp-" + name);
  const std::filesystem::path target = dir / name;
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    error = temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = temporary.string() + ": " + std::strerror(errno);
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = target.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Keeps a copy of a run of the tool in $ORVO_CAPTURE_DIR (see runChild).
void captureRun(const ChildOptions& options, const ChildRun& run) {
  const char* dirText = std::getenv("ORVO_CAPTURE_DIR");
  // Nothing is kept when the variable is unset or empty, or when the child never started.
  if (dirText == nullptr || *dirText == '\0' || !run.startError.empty()) return;
  const std::optional<std::size_t> at = toolPosition(options);
  if (!at) return;

  std::vector<std::string> argv;
  argv.push_back(options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const bool descriptorClosed =
      std::find(options.closedDescriptors.begin(), options.closedDescriptors.end(),
                STDOUT_FILENO) != options.closedDescriptors.end();
  // False after anything that can leave stdoutText short of what the tool printed, or that ended
  // the tool from outside: a signal sent, a reader closed early or never there, output sent to a
  // file, or a closed descriptor.
  const bool complete = run.exited() && !run.signalSent && !run.stdoutClosed &&
                        !options.stdoutReaderGone && !options.stdoutFile &&
                        !descriptorClosed;

  const std::string stem = nextCaptureStem();
  nlohmann::json meta = nlohmann::json::object();
  meta["test"] = currentTestName();
  meta["testBinary"] = program_invocation_short_name;
  meta["tool"] = std::filesystem::path(argv[*at]).filename().string();
  // With the tool at index 2 of env, A=1, tool, x, args becomes x alone and wrapper becomes env
  // and A=1.
  meta["args"] = std::vector<std::string>(argv.begin() + static_cast<long>(*at) + 1, argv.end());
  meta["wrapper"] = std::vector<std::string>(argv.begin(), argv.begin() + static_cast<long>(*at));
  // Null after a fatal signal or a timeout, so that exitCode is not mistaken for a status the tool
  // chose.
  meta["exitStatus"] = run.termSignal == 0 && !run.timedOut ? nlohmann::json(run.exitCode)
                                                            : nlohmann::json(nullptr);
  meta["termSignal"] = run.termSignal;
  meta["timedOut"] = run.timedOut;
  meta["signalSent"] = run.signalSent;
  meta["stdoutClosed"] = run.stdoutClosed;
  meta["stdoutReaderGone"] = options.stdoutReaderGone;
  meta["stdoutFile"] = options.stdoutFile ? nlohmann::json(*options.stdoutFile) : nlohmann::json(nullptr);
  meta["stdoutDescriptorClosed"] = descriptorClosed;
  meta["complete"] = complete;
  meta["stdout"] = stem + ".out";
  // Arguments may be any bytes; the checker only shows them.
  const std::string metaText =
      meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  const std::filesystem::path dir(dirText);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string error;
  if (ec) {
    error = dir.string() + ": " + ec.message();
  } else if (writeAtomically(dir, stem + ".out", run.stdoutText, error)) {
    // Written second, and only if the output file is in place, so whoever finds the description
    // also finds the output it names.
    writeAtomically(dir, stem + ".json", metaText, error);
  }
  // Non-fatal: the test is marked as failed, but runChild still returns the run.
  if (!error.empty()) ADD_FAILURE() << "cannot keep the run in ORVO_CAPTURE_DIR: " << error;
}

// Polls /proc/<pid>/status until its SigBlk mask holds `sig` or until
// `limit`; the time it saw the mask.
std::chrono::steady_clock::time_point waitUntilBlocked(pid_t pid, int sig,
                                                       std::chrono::steady_clock::time_point limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Reaching the limit also returns a time, so the caller cannot tell it from success and goes
    // on to plan the signal either way.
    if (now >= limit) return now;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15 and so bit 14: a mask
      // of 4000 has it blocked.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask >> (sig - 1)) & 1) return std::chrono::steady_clock::now();
    }
    ::usleep(100);
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChildRun& run) {
  // Without a child there is no status or output to show, only the reason.
  if (!run.startError.empty()) return os << "[not started: " << run.startError << "]";
  os << "[";
  if (run.timedOut) os << "timed out, ";
  if (run.termSignal != 0) {
    os << "signal " << run.termSignal;
  } else {
    os << "exit " << run.exitCode;
  }
  if (run.signalSent) os << ", " << run.signalToExit.count() << " ms after the signal";
  if (run.stdoutClosed) {
    os << ", " << run.stdoutClosedToExit.count() << " ms after the reader went away";
  }
  return os << "]\n--- stdout ---\n" << run.stdoutText << "--- stderr ---\n"
            << run.stderrText << "--------------";
}

namespace {

// Works in a fixed order: pipes, spawn setup, spawn, closing the child's ends, the poll loop, then
// the wait. The early returns all come before a child exists, so none of them leaves a process
// behind.
ChildRun runUncaptured(const ChildOptions& options) {
  ignoreSigpipeOnce();
  ChildRun run;

  Pipe in, out, err;
  // The input pipe is made only when there is text to send; otherwise in.write stays empty and the
  // loop below ignores it.
  if ((options.stdinText && !makePipe(in, run.startError)) || !makePipe(out, run.startError) ||
      !makePipe(err, run.startError)) {
    return run;
  }

  // The kernel may round the size up, so only a negative result counts as failure. A smaller pipe
  // makes the child block sooner when nobody reads.
  if (options.stdoutPipeSize && ::fcntl(out.write.get(), F_SETPIPE_SZ, *options.stdoutPipeSize) < 0) {
    run.startError = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    return run;
  }

  SpawnSetup setup;
  if (options.stdinText) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), in.read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                       O_RDONLY, 0);
  }
  // Opened without O_CREAT, so the path must already exist or the spawn fails.
  if (options.stdoutFile) {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO,
                                       options.stdoutFile->c_str(), O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
  }
  ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
  // File actions run in the order they were added, so closing descriptor 1 here undoes the
  // redirection above and leaves the child with no standard output.
  for (int fd : options.closedDescriptors) {
    ::posix_spawn_file_actions_addclose(setup.actions(), fd);
  }
  // Added last, so a relative stdoutFile is still opened from the parent's working directory.
  if (options.workingDirectory) {
    ::posix_spawn_file_actions_addchdir_np(setup.actions(), options.workingDirectory->c_str());
  }

  // Ignored signals and the signal mask survive exec. Resetting both gives the child the same
  // start whatever this process has set, including the ignored SIGPIPE.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvTexts;
  // argv0 changes only the name the child sees; the file executed is still options.program.
  argvTexts.push_back(options.argv0.value_or(options.program));
  argvTexts.insert(argvTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = childEnvironment(options);
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, options.program.c_str(), setup.actions(),
                                    setup.attr(), argv.data(), envp.data());
  if (spawned != 0) {
    // posix_spawn returns the error number itself, so errno is not used here.
    run.startError = options.program + ": " + std::strerror(spawned);
    return run;
  }
  // The parent must let go of the child's ends. A write end held here would keep the output pipes
  // from ever reaching end of file, and a held read end would hide that the child has stopped
  // reading its input.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  // Once this end is closed, a child writing to the pipe gets SIGPIPE or EPIPE.
  if (options.stdoutReaderGone || options.stdoutFile) out.read.reset();

  std::string_view pendingInput = options.stdinText ? std::string_view(*options.stdinText) : "";
  // Empty input means end of file at once.
  if (in.write && pendingInput.empty()) in.write.reset();
  // A blocking write of large input could hang here while the child waits for its own output to be
  // read, and neither side would move.
  if (in.write) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  bool outOpen = static_cast<bool>(out.read);
  bool errOpen = true;
  if (outOpen) ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + options.timeout;
  bool killed = false;
  std::optional<int> reaped;  // the wait status, when the loop reaped the child
  std::optional<Clock::time_point> reapedAt;

  // The planned signal: when it is due (once its line has appeared), and
  // when it went out.
  std::optional<Clock::time_point> signalDue;
  // A signal tied to a line stays without a due time until lookAtNewLines finds that line; the
  // others are planned here.
  if (options.sendSignal && options.sendSignal->afterLineContaining.empty()) {
    signalDue = start + options.sendSignal->delay;
    // The wait lasts at most five seconds, counts against the deadline fixed above, and reads no
    // pipe meanwhile. The delay then runs from the moment the mask was seen.
    if (options.sendSignal->onceBlocked) {
      signalDue = waitUntilBlocked(pid, options.sendSignal->signal, start + std::chrono::seconds(5)) +
                  options.sendSignal->delay;
    }
  }
  Clock::time_point signalSentAt;
  Clock::time_point stdoutClosedAt;
  std::size_t scannedTo = 0;  // stdoutText before this offset has been looked at
  int completeLines = 0;
  bool readingPaused = false;
  // Handles each complete line once and leaves an unfinished tail for the next read. If the text
  // is a, line feed, b, then scannedTo stops at 2 and b waits for its own line feed.
  const auto lookAtNewLines = [&] {
    for (;;) {
      const std::size_t end = run.stdoutText.find('\n', scannedTo);
      if (end == std::string::npos) return;
      // This view points into stdoutText, which a later append may move, so onLine must copy
      // whatever it wants to keep.
      const std::string_view line(run.stdoutText.data() + scannedTo, end - scannedTo);
      scannedTo = end + 1;
      ++completeLines;
      // Only the first matching line starts the delay, because signalDue is set from then on.
      if (options.sendSignal && !signalDue && !run.signalSent &&
          !options.sendSignal->afterLineContaining.empty() &&
          line.find(options.sendSignal->afterLineContaining) != std::string_view::npos) {
        signalDue = Clock::now() + options.sendSignal->delay;
      }
      const bool closeNow = options.closeStdoutAfterLines && !run.stdoutClosed &&
                            completeLines >= *options.closeStdoutAfterLines;
      // The line that reaches the count still goes to onLine. With a count of 2 and three lines in
      // one read, the third stays in stdoutText but is not passed on.
      if (closeNow) {
        out.read.reset();
        outOpen = false;
        run.stdoutClosed = true;
        stdoutClosedAt = Clock::now();
      }
      if (options.onLine) options.onLine(line);
      if (closeNow) return;
      // A pause must not begin after the child has been reaped: waitpid could not report it again,
      // so nothing would end the pause.
      if (options.stopReadingAfterLines && completeLines >= *options.stopReadingAfterLines &&
          !readingPaused && !reaped) {
        readingPaused = true;
      }
    }
  };

  // The loop follows the pipes, not the process: a child that closes its outputs early ends the
  // loop and is waited for below.
  while (outOpen || errOpen || in.write) {
    if (signalDue && !run.signalSent && !killed && Clock::now() >= *signalDue) {
      ::kill(pid, options.sendSignal->signal);
      run.signalSent = true;
      signalSentAt = Clock::now();
    }

    // The paused reader takes up its work once the child has ended.
    if (readingPaused) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = status;
        reapedAt = Clock::now();
        readingPaused = false;
      }
    }
    std::vector<pollfd> fds;
    // Leaving standard output out while paused lets its pipe fill, so the child blocks on writing;
    // standard error is still drained.
    if (outOpen && !readingPaused) fds.push_back({out.read.get(), POLLIN, 0});
    if (errOpen) fds.push_back({err.read.get(), POLLIN, 0});
    if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});

    // After the kill, a grace period for the pipes to close.
    int waitMs = 5000;
    // Marks a poll timeout meant for the planned signal or the paused reader, so that it is not
    // taken for the deadline.
    bool signalWakeup = false;
    if (!killed) {
      auto until = deadline;
      if (signalDue && !run.signalSent && *signalDue < until) {
        until = *signalDue;
        signalWakeup = true;
      }
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero or giving up early. A
      // time already past gives 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      waitMs = static_cast<int>(std::max<long long>(0, left.count()));
      // A paused reader looks for the child's end every few milliseconds.
      if (readingPaused && waitMs > 5) {
        // With 5 ms or less to go this branch is skipped, so the deadline can still end a paused
        // run.
        waitMs = 5;
        signalWakeup = true;
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && killed) break;  // grandchildren still hold the pipes
    if (ready == 0 && signalWakeup) continue;
    if (ready == 0) {
      // The child (or a grandchild holding the pipes) is hung.
      ::kill(pid, SIGKILL);
      // Set before going round again: the loop then collects what the pipes still hold, and the
      // next idle poll breaks out instead of killing twice.
      killed = true;
      run.timedOut = true;
      in.write.reset();
      continue;
    }
    for (const pollfd& p : fds) {
      // Hang-ups and errors are reported unasked; the read or write below meets them as end of
      // file or EPIPE.
      if (p.revents == 0) continue;
      if (outOpen && p.fd == out.read.get()) {
        appendAvailable(p.fd, run.stdoutText, outOpen);
        lookAtNewLines();
      }
      if (errOpen && p.fd == err.read.get()) appendAvailable(p.fd, run.stderrText, errOpen);
      if (in.write && p.fd == in.write.get()) {
        const ssize_t n = ::write(p.fd, pendingInput.data(), pendingInput.size());
        if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
        // EAGAIN and EINTR keep the rest for a later pass, while other errors, EPIPE among them,
        // give up the input. Closing after the last byte is what shows the child end of file.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) {
          in.write.reset();
        }
      }
    }
  }

  // A paused run may have reaped the child inside the loop; its saved status and time are used
  // then, because a second waitpid would fail.
  int status = reaped.value_or(0);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto ended = reapedAt.value_or(Clock::now());
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
  if (run.signalSent) {
    run.signalToExit =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalSentAt);
  }
  if (run.stdoutClosed) {
    run.stdoutClosedToExit =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - stdoutClosedAt);
  }
  return run;
}

}  // namespace

// The run is returned as it was collected; captureRun only reads it.
ChildRun runChild(const ChildOptions& options) {
  ChildRun run = runUncaptured(options);
  captureRun(options, run);
  return run;
}

// The factor is fixed when this code is compiled: 4 under the address or thread sanitizer,
// otherwise 1. The __has_feature test sits in its own nested condition because a preprocessor
// without that feature could not parse the call.
int productSlowdown() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 4;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

std::string buildDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("ORVO_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return ORVO_TEST_DEFAULT_BUILD_DIR;
}

// toolPosition compares against this exact text, so a run started through another spelling of the
// path is not captured.
std::string productBinaryPath() { return buildDir() + "/orvo-speech-transcriber"; }

std::string scriptedBinaryPath() {
  return buildDir() + "/orvo-speech-transcriber-scripted";
}

}  // namespace orvo::testing
