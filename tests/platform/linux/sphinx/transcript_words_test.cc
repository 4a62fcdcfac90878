/*
 * Fixed tables check the two steps from decoder words to readable text: displayWord decides
 * whether a raw word is shown and in what form, and joinWords puts a list of words into one
 * string. The tests share no state, and neither needs a model or audio.
 */
#include "platform/linux/sphinx/transcript_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::sphinx {
namespace {

// An empty optional means the word is not shown at all. A suffix goes only when it is digits in
// parentheses after some text: "a(12)" becomes "a", but "(2)" stays whole.
TEST(DisplayWordTest, DropsMarkersAndFillersAndPronunciationSuffixes) {
  struct Case {
    const char* word;
    std::optional<std::string> expected;
  };
  static const Case kCases[] = {
      {"<s>", std::nullopt},
      {"</s>", std::nullopt},
      {"<sil>", std::nullopt},
      {"[NOISE]", std::nullopt},
      {"[SPEECH]", std::nullopt},
      {"++UH++", std::nullopt},
      {"++NOISE++", std::nullopt},
      {"+BREATH+", std::nullopt},
      {"", std::nullopt},
      {"hello", "hello"},
      {"don't", "don't"},
      {"read(2)", "read"},
      {"a(12)", "a"},
      {"你好(3)", "你好"},
      {"x(2)", "x"},
      // Not an alternate pronunciation: kept as it is.
      {"(2)", "(2)"},
      {"word(two)", "word(two)"},
      {"word()", "word()"},
      {"mr.", "mr."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(displayWord(c.word), c.expected) << "word: \"" << c.word << "\"";
  }
}

// One neighbour from a spaced script is enough for a space, hence "第 3 章".
TEST(JoinWordsTest, SpacesOnlyBetweenWordsOfSpacedScripts) {
  struct Case {
    std::vector<std::string> words;
    const char* expected;
  };
  static const Case kCases[] = {
      {{}, ""},
      {{"he", "was", "not"}, "he was not"},
      {{"你", "好", "世界"}, "你好世界"},
      {{"你好", "ok"}, "你好 ok"},
      {{"ok", "你好"}, "ok 你好"},
      {{"第", "3", "章"}, "第 3 章"},
      {{"你好", "，", "世界", "。"}, "你好，世界。"},
      {{"hello", ",", "world"}, "hello , world"},
      {{"こんにちは", "カタカナ", "漢字"}, "こんにちはカタカナ漢字"},
      {{"ラーメン", "ー"}, "ラーメンー"},
      {{"ภาษา", "ไทย"}, "ภาษาไทย"},
      {{"ພາສາ", "ລາວ"}, "ພາສາລາວ"},
      {{"한국어", "단어"}, "한국어 단어"},
      {{"привет", "мир"}, "привет мир"},
      {{"", "a", "", "b", ""}, "a b"},
  };
  for (const Case& c : kCases) {
    std::string input;
    // Brackets keep empty words visible in a failure message.
    for (const std::string& w : c.words) input += "[" + w + "]";
    EXPECT_EQ(joinWords(c.words), c.expected) << "words: " << input;
  }
}

}  // namespace
}  // namespace orvo::sphinx
