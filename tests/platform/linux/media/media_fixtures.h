// Media fixtures made at test time: files written by the ffmpeg command-line
// tool (run in parallel), WAV files assembled byte by byte (for headers no
// encoder would write), and measures of decoded PCM.
#ifndef ORVO_TESTS_PLATFORM_LINUX_MEDIA_MEDIA_FIXTURES_H_
#define ORVO_TESTS_PLATFORM_LINUX_MEDIA_MEDIA_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media.h"
#include "engine/status.h"

namespace orvo::testing {

// One program run that writes a fixture. argv[0] is looked up on PATH;
// standard input is /dev/null; standard output goes to `stdoutPath`, or to
// /dev/null when it is empty.
struct FixtureCommand {
  std::vector<std::string> argv;
  std::string stdoutPath;
};

// `ffmpeg -nostdin -y` quietened, followed by `args`.
FixtureCommand ffmpegCommand(std::vector<std::string> args, std::string stdoutPath = {});

// Runs every command at once and waits for all of them. Returns a
// description of the failures (each with its command line and standard
// error), empty when all exited with status 0. `logDir` receives the
// standard error of each run.
std::string runFixtureCommands(const std::vector<FixtureCommand>& commands,
                               const std::string& logDir);

// A canonical RIFF/WAVE file. Unset fields are derived from the others;
// set them to write inconsistent or absurd headers.
struct WavHeader {
  std::uint16_t formatTag = 1;  // PCM
  std::uint16_t channels = 1;
  std::uint32_t sampleRate = 16000;
  std::uint16_t bitsPerSample = 16;
  std::optional<std::uint32_t> byteRate = std::nullopt;
  std::optional<std::uint16_t> blockAlign = std::nullopt;
  std::optional<std::uint32_t> dataSize = std::nullopt;  // the size the data chunk claims
};
std::string wavBytes(const WavHeader& header, std::string_view data);

// Interleaved signed 16-bit little-endian samples of a sine tone at a
// quarter of full scale, the same in every channel.
std::string sineS16(int sampleRate, int channels, double seconds, double hz);

// Reproducible pseudo-random bytes.
std::string randomBytes(std::size_t size, std::uint32_t seed);

// The whole content of a file; empty when it cannot be read (the test
// fails).
std::string readFileBytes(const std::string& path);

// Reads `reader` to its end in chunks of `chunk` samples.
StatusOr<std::vector<std::int16_t>> readAllPcm(PcmReader& reader, std::size_t chunk = 4096);

// What a test asks of decoded audio: how much there is, how loud it is,
// and how often it changes sign (twice per period of a tone; counted with
// hysteresis so that noise around zero does not count).
struct PcmStats {
  std::size_t samples = 0;
  double rms = 0;
  int signChanges = 0;
};
PcmStats measurePcm(const std::vector<std::int16_t>& pcm);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_PLATFORM_LINUX_MEDIA_MEDIA_FIXTURES_H_
