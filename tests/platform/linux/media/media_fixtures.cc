/*
 * Builds media for tests by running external commands, by writing WAV bytes field by field and by
 * computing samples, then drains and measures decoded PCM. runFixtureCommands reports trouble as
 * text and leaves the verdict to its caller, whereas readFileBytes marks the running test as
 * failed itself. sineS16 yields bare samples, which wavBytes can wrap in a header; readAllPcm
 * turns a reader into the vector that measurePcm takes.
 */
#include "platform/linux/media/media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace orvo::testing {
namespace {

// Shifting puts the lowest byte first whatever the host's byte order. Bits beyond `bytes` are
// dropped: 0x1234 appends 34 12 with 2 bytes, just 34 with 1.
void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Text for failure messages only; the child gets argv itself, with no shell in between.
std::string commandLine(const FixtureCommand& command) {
  std::string line;
  for (const std::string& arg : command.argv) {
    if (!line.empty()) line += ' ';
    line += '\'' + arg + '\'';
  }
  if (!command.stdoutPath.empty()) line += " > '" + command.stdoutPath + "'";
  return line;
}

}  // namespace

FixtureCommand ffmpegCommand(std::vector<std::string> args, std::string stdoutPath) {
  FixtureCommand command;
  command.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.stdoutPath = std::move(stdoutPath);
  return command;
}

std::string runFixtureCommands(const std::vector<FixtureCommand>& commands,
                               const std::string& logDir) {
  std::string failures;
  std::vector<pid_t> pids(commands.size(), -1);
  std::vector<std::string> logs(commands.size());
  // Every child is started before the first wait below, which is what makes them run in parallel.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const FixtureCommand& command = commands[i];
    logs[i] = logDir + "/fixture-" + std::to_string(i) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &actions, 1, command.stdoutPath.empty() ? "/dev/null" : command.stdoutPath.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, logs[i].c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pids[i], argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. The pid is put back to -1 so
    // that the wait loop passes over this command.
    if (rc != 0) {
      pids[i] = -1;
      failures += "cannot start " + commandLine(command) + ": " + std::strerror(rc) + "\n";
    }
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (pids[i] < 0) continue;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child's status would be lost.
    while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures += commandLine(commands[i]) + " failed:\n" + readFileBytes(logs[i]) + "\n";
    }
  }
  return failures;
}

std::string wavBytes(const WavHeader& header, std::string_view data) {
  // Two channels of 16 bits give 2 * 16 / 8 = 4. An overridden blockAlign also feeds the derived
  // byteRate.
  const std::uint16_t blockAlign =
      header.blockAlign.value_or(static_cast<std::uint16_t>(header.channels * header.bitsPerSample / 8));
  const std::uint32_t byteRate = header.byteRate.value_or(header.sampleRate * blockAlign);
  const std::uint32_t dataSize = header.dataSize.value_or(static_cast<std::uint32_t>(data.size()));
  std::string out = "RIFF";
  // 36 is "WAVE" (4) plus the fmt chunk (8 + 16) plus the data chunk's header (8). The claimed
  // size counts here, not data.size(). The 64-bit sum is cut to 32 bits on writing, so a claim of
  // 0xffffffff gives 35.
  putLe(out, 36 + static_cast<std::uint64_t>(dataSize), 4);
  out += "WAVEfmt ";
  putLe(out, 16, 4);
  putLe(out, header.formatTag, 2);
  putLe(out, header.channels, 2);
  putLe(out, header.sampleRate, 4);
  putLe(out, byteRate, 4);
  putLe(out, blockAlign, 2);
  putLe(out, header.bitsPerSample, 2);
  out += "data";
  putLe(out, dataSize, 4);
  out += data;
  return out;
}

std::string sineS16(int sampleRate, int channels, double seconds, double hz) {
  const auto frames = static_cast<std::size_t>(std::lround(sampleRate * seconds));
  std::string out;
  out.reserve(frames * channels * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate;
    // The peak 8192 is a quarter of 32768.
    const auto value = static_cast<std::int16_t>(std::lround(8192 * std::sin(phase)));
    for (int c = 0; c < channels; ++c) putLe(out, static_cast<std::uint16_t>(value), 2);
  }
  return out;
}

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  // The standard fixes mt19937's sequence, so a seed gives the same bytes with every library.
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

StatusOr<std::vector<std::int16_t>> readAllPcm(PcmReader& reader, std::size_t chunk) {
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> buffer(chunk);
  for (;;) {
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got.ok()) return got.status();
    if (got.value() == 0) return all;
    // Checked before the insert, which would otherwise run past the end of buffer.
    if (got.value() > chunk) return Status::Error("read more than asked for");
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.value()));
  }
}

PcmStats measurePcm(const std::vector<std::int16_t>& pcm) {
  PcmStats stats;
  stats.samples = pcm.size();
  double sum = 0;
  int sign = 0;
  // Samples from -300 to 300 leave the last sign standing: 500, -100, 400 counts no change, while
  // 500, -100, -500 counts one. The first loud sample sets the sign without counting.
  constexpr int kHysteresis = 300;
  for (std::int16_t s : pcm) {
    sum += static_cast<double>(s) * s;
    const int now = s > kHysteresis ? 1 : s < -kHysteresis ? -1 : 0;
    if (now != 0 && sign != 0 && now != sign) ++stats.signChanges;
    if (now != 0) sign = now;
  }
  stats.rms = pcm.empty() ? 0 : std::sqrt(sum / static_cast<double>(pcm.size()));
  return stats;
}

}  // namespace orvo::testing
