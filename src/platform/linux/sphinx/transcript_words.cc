/*
 * Filters the decoder's raw words and joins the remaining ones into text. displayWord judges one
 * word at a time, from its bytes alone; joinWords then decides each gap from the last code point
 * of the text so far and the first one of the next word, which it looks up in ICU's character
 * data. The functions share no state, and joinWords does no filtering of its own beyond skipping
 * empty words.
 */
#include "platform/linux/sphinx/transcript_words.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvo::sphinx {
namespace {

// Hangul is absent because Korean puts spaces between words.
constexpr std::array kScriptsWithoutSpaces = {
    USCRIPT_HAN,        USCRIPT_HIRAGANA,    USCRIPT_KATAKANA,
    USCRIPT_KATAKANA_OR_HIRAGANA,            USCRIPT_BOPOMOFO,
    USCRIPT_YI,         USCRIPT_THAI,        USCRIPT_LAO,
    USCRIPT_KHMER,      USCRIPT_MYANMAR,     USCRIPT_TIBETAN,
    USCRIPT_TAI_LE,     USCRIPT_NEW_TAI_LUE, USCRIPT_LANNA,
    USCRIPT_TAI_VIET,   USCRIPT_JAVANESE,    USCRIPT_BALINESE,
};

// Script extensions count, so that marks shared by several of these
// scripts (the prolonged sound mark) join too, and so does the wide
// punctuation written with them ("，", "。").
bool joinsWithoutSpace(UChar32 c) {
  // Also catches the negative value that U8_NEXT and U8_PREV give for malformed UTF-8, so a broken
  // character gets a space.
  if (c < 0x0E00) return false;  // below Thai: Latin, Cyrillic, Arabic...
  if (std::any_of(kScriptsWithoutSpaces.begin(), kScriptsWithoutSpaces.end(),
                  [c](UScriptCode sc) { return uscript_hasScript(c, sc); })) {
    return true;
  }
  const auto width = static_cast<UEastAsianWidth>(
      u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  // Both tests are needed: a fullwidth letter such as "Ａ" is wide but is no punctuation, so it
  // still gets a space.
  return u_ispunct(c) &&
         (width == U_EA_WIDE || width == U_EA_FULLWIDTH);
}

UChar32 firstCodePoint(const std::string& s) {
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i,
          static_cast<std::int32_t>(s.size()), c);
  return c;
}

UChar32 lastCodePoint(const std::string& s) {
  auto i = static_cast<std::int32_t>(s.size());
  UChar32 c = 0;
  // Steps back from the end to the start of the last character, so `s` must not be empty;
  // joinWords checks that first.
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
  return c;
}

bool enclosedIn(std::string_view w, char open, char close) {
  // A lone "+" is its own front and back; the length test keeps it as a word.
  return w.size() >= 2 && w.front() == open && w.back() == close;
}

}  // namespace

std::optional<std::string> displayWord(std::string_view w) {
  if (w.empty() || enclosedIn(w, '<', '>') || enclosedIn(w, '[', ']') ||
      enclosedIn(w, '+', '+')) {
    return std::nullopt;
  }
  // "word(2)": the dictionary's second pronunciation of "word".
  if (w.size() >= 4 && w.back() == ')') {
    std::size_t open = w.rfind('(');
    // "read(2)" has open = 4 and size 7, so the word is cut to "read". "(2)" stays whole because
    // nothing precedes the bracket, and "ab()" stays because 2 + 2 < 4 fails: there is no digit.
    if (open != std::string_view::npos && open > 0 && open + 2 < w.size() &&
        std::all_of(w.begin() + open + 1, w.end() - 1,
                    [](char ch) { return ch >= '0' && ch <= '9'; })) {
      w = w.substr(0, open);
    }
  }
  return std::string(w);
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (!out.empty() &&
        !(joinsWithoutSpace(lastCodePoint(out)) &&
          joinsWithoutSpace(firstCodePoint(w)))) {
      out += ' ';
    }
    out += w;
  }
  return out;
}

}  // namespace orvo::sphinx
