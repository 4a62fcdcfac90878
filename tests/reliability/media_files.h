// Audio (and not-audio) files for the reliability tests, made at test time
// with the sox and ffmpeg command-line tools or byte by byte.
#ifndef ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_
#define ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A word of a model's dictionary and its phones.
struct DictionaryWord {
  std::string word;  // any bytes but blanks
  std::string phones;
};
inline const std::vector<DictionaryWord> kSmallVocabulary = {
    {"hello", "HH AH L OW"}, {"world", "W ER L D"}, {"yes", "Y EH S"}};

// A small model for `locale` in a local archive (dir/<locale>.tar.gz): the
// Debian acoustic model, a unigram language model of `words` and their
// dictionary. Returns its catalogue entry (a file:// URL).
nlohmann::json makeModelArchive(const testing::ScopedTempDir& dir, const std::string& locale,
                                const std::vector<DictionaryWord>& words);

// The SHA-256 of a file as 64 lower-case hex digits.
std::string sha256OfFile(const std::string& path);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);
// `count` bytes from a fixed-seed generator: the same on every run.
std::string pseudoRandomBytes(std::size_t count, std::uint32_t seed);
// Stores `value` little-endian at `offset` of `bytes`.
void putLe32(std::string& bytes, std::size_t offset, std::uint32_t value);
void putLe16(std::string& bytes, std::size_t offset, std::uint16_t value);

}  // namespace orvo::reliability

#endif  // ORVO_TESTS_RELIABILITY_MEDIA_FILES_H_
