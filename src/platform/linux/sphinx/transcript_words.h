// Turning the decoder's word sequence into display text.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_TRANSCRIPT_WORDS_H_
#define ORVO_PLATFORM_LINUX_SPHINX_TRANSCRIPT_WORDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::sphinx {

// The word as it appears in text, or nullopt for a word that is not text:
// the sentence and silence markers (<s>, </s>, <sil>, any <...>), noise and
// filler words ([NOISE], [SPEECH], ++UH++, +BREATH+). An alternate
// pronunciation's suffix is removed: "read(2)" becomes "read".
std::optional<std::string> displayWord(std::string_view decoderWord);

// Joins words with one space, except between two words whose touching
// characters both belong to a script written without spaces (Han, Hiragana,
// Katakana, Bopomofo, Thai, Lao, Khmer, Myanmar, Tibetan, Yi...):
// {"你", "好", "世界"} gives "你好世界", {"你好", "ok"} gives "你好 ok".
// Empty words are skipped.
std::string joinWords(const std::vector<std::string>& words);

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_TRANSCRIPT_WORDS_H_
