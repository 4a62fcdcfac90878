// Recordings with known words and how far a transcript is from them: the
// LibriVox samples of Debian's pocketsphinx-testdata with their reference
// texts, and the word error rate every recognition test scores with.
#ifndef ORVO_TESTS_SUPPORT_SPEECH_REFERENCES_H_
#define ORVO_TESTS_SUPPORT_SPEECH_REFERENCES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

inline constexpr char kLibrivoxDir[] = "/usr/share/pocketsphinx/test/data/librivox";

struct LibrivoxSample {
  std::string fileId;
  std::string wavPath;
  std::string reference;  // without the <s> and </s> markers
};

// The samples named in the `transcription` file, in its order; empty when
// the file is missing.
std::vector<LibrivoxSample> librivoxSamples();

// Lower-cased words with punctuation (but apostrophes) removed.
std::vector<std::string> normalizedWords(std::string_view text);
// Word-level Levenshtein distance between the two texts' normalised words,
// or between two lists of words as they stand.
std::size_t wordErrors(std::string_view reference, std::string_view hypothesis);
std::size_t wordErrors(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis);
// wordErrors over the reference's word count (1 for an empty reference
// unless the hypothesis is empty too).
double wordErrorRate(std::string_view reference, std::string_view hypothesis);
double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_SPEECH_REFERENCES_H_
