// Audio (and not-audio) files for the reliability tests, made at test time
// with the sox and ffmpeg command-line tools or byte by byte.
#ifndef ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_
#define ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace orvo::reliability {

// Runs a fixture tool (argv[0] searched in /usr/bin); fails the current
// test when it does not exit with 0.
void runFixtureTool(const std::vector<std::string>& argv);

// A 16 kHz mono 16-bit WAV holding a 440 Hz tone of `seconds` (its
// header is the canonical 44 bytes), the same bytes on every run. Returns
// its path.
std::string makeToneWav(const testing::ScopedTempDir& dir, const std::string& name, double seconds);

// The LibriVox recordings that Debian's pocketsphinx-testdata ships
// (16 kHz mono speech, a few seconds each), sorted; empty when the package
// is missing.
std::vector<std::string> librivoxSamples();

// The LibriVox recordings joined `repeats` times into one WAV.
std::string makeLongSpeechWav(const testing::ScopedTempDir& dir, const std::string& name,
                              int repeats);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);
// `count` bytes from a fixed-seed generator: the same on every run.
std::string pseudoRandomBytes(std::size_t count, std::uint32_t seed);
// Stores `value` little-endian at `offset` of `bytes`.
void putLe32(std::string& bytes, std::size_t offset, std::uint32_t value);
void putLe16(std::string& bytes, std::size_t offset, std::uint16_t value);

}  // namespace orvo::reliability

#endif  // ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_
