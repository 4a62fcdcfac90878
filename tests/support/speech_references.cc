/*
 * Reads reference transcripts and scores recognised text against them. Text is first split into
 * normalised words, then two word lists are compared by edit distance, and the rate divides that
 * distance by the reference length. The text overloads only normalise and pass on to the list
 * overloads, so both kinds of call score alike.
 */
#include "support/speech_references.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <utility>

namespace orvo::testing {
namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<LibrivoxSample> librivoxSamples() {
  std::vector<LibrivoxSample> samples;
  std::ifstream in(std::string(kLibrivoxDir) + "/transcription");
  // Group 1 is the text and group 2 the file id in the last parentheses: "<s> he ran </s>
  // (abc_01)" gives "<s> he ran </s>" and "abc_01". Lines of another shape are skipped.
  static const std::regex kLine("\\s*(.*?)\\s*\\(([^()\\s]+)\\)\\s*");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    // The padding lets a marker at either end match with its surrounding spaces. Each match leaves
    // one space, so neighbouring words stay apart and a following marker can still match.
    std::string text = " " + m[1].str() + " ";
    for (const char* marker : {" <s> ", " </s> "}) {
      for (std::size_t at; (at = text.find(marker)) != std::string::npos;) {
        text.replace(at, std::strlen(marker), " ");
      }
    }
    samples.push_back({m[2].str(), std::string(kLibrivoxDir) + "/" + m[2].str() + ".wav",
                       trimmed(text)});
  }
  return samples;
}

// Only white space ends a word: "Well-known, don't" gives "wellknown" and "don't". Bytes from 0x80
// up are kept, so UTF-8 letters are not dropped.
std::vector<std::string> normalizedWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // The cast matters because the <cctype> functions are undefined for negative char values.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'' || u >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else if (std::isspace(u)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
    // Other punctuation is dropped where it stands ("s." is "s").
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::size_t wordErrors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // Two rows are enough, as each cell needs only its left, upper and diagonal neighbours. Row 0
  // holds the cost of inserting the first j words.
  std::vector<std::size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      // The cheapest of deleting, inserting, and matching or substituting. For reference "a b c"
      // and hypothesis "a c" the rows end in 2, 1, 1, 1: one deletion.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    }
    std::swap(previous, current);
  }
  // The swap has put the last finished row in `previous`; with an empty reference it is still row
  // 0, giving hyp.size().
  return previous[hyp.size()];
}

std::size_t wordErrors(std::string_view reference, std::string_view hypothesis) {
  return wordErrors(normalizedWords(reference), normalizedWords(hypothesis));
}

double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis) {
  const std::size_t errors = wordErrors(reference, hypothesis);
  // Avoids dividing by zero. Otherwise the rate can exceed 1: one reference word against three
  // different ones gives 3.0.
  if (reference.empty()) return errors == 0 ? 0.0 : 1.0;
  return static_cast<double>(errors) / static_cast<double>(reference.size());
}

double wordErrorRate(std::string_view reference, std::string_view hypothesis) {
  return wordErrorRate(normalizedWords(reference), normalizedWords(hypothesis));
}

}  // namespace orvo::testing
