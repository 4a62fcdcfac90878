/*
 * Makes a synthetic sound for recogniser trials and runs a trial in a forked child, so that a
 * crash ends the child and not the caller. The child answers in two ways: by exit status 0 or 1,
 * and by the failure text it writes into a pipe. The parent reads the pipe to its end, then
 * collects the exit status and combines the two into one Status.
 */
#include "platform/linux/sphinx/trial_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "posix/file_io.h"
#include "posix/unique_fd.h"

namespace orvo::sphinx {

AudioChunk probeAudio(int sampleRate) {
  AudioChunk chunk;
  chunk.samples.resize(static_cast<std::size_t>(sampleRate));
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    // The fixed seed and the unsigned wrap-around make the samples the same on every run.
    seed = seed * 1664525u + 1013904223u;
    // The upper 16 bits give a value from -0.5 up to just under 0.5, so noise adds at most 100 to
    // a tone of at most 3000, well inside int16.
    const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
    const double tone =
        std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / sampleRate);
    chunk.samples[i] = static_cast<std::int16_t>(200 * noise + 3000 * tone);
  }
  return chunk;
}

Status runTrialInChild(const std::function<Status()>& trial, const Status& crashed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Status::Error("无法检查语音识别模型：无法创建管道");
  }
  posix::UniqueFd readEnd(fds[0]);
  posix::UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return Status::Error("无法检查语音识别模型：无法创建进程");
  if (pid == 0) {
    // A crash here is an answer, not something to keep: no core file.
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const Status status = trial();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    if (status.ok()) ::_exit(0);
    posix::writeAll(writeEnd.get(), status.description());
    ::_exit(1);
  }
  // While the parent held a write end itself, read() would never report the end of the pipe and
  // the loop below would hang.
  writeEnd.reset();

  // Reading comes before waitpid: a child blocked on a full pipe could not exit while the parent
  // waited for it.
  std::string message;
  char buffer[512];
  while (true) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      message.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::Error("无法检查语音识别模型：子进程状态未知");
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Status::Ok();
  // A library that calls exit(1) gives the same status as a clean failure; the missing text tells
  // them apart, and `crashed` is returned.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1 && !message.empty()) {
    return Status::Error(message);
  }
  return crashed;
}

}  // namespace orvo::sphinx
