#include "transcribe/segment_collector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "text/unicode_text.h"

namespace orvo {
namespace {

// ICU indexes text with 32-bit integers.
constexpr std::size_t kMaxTextBytes =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

bool isClosingMarkCodePoint(UChar32 c) {
  switch (c) {
    case 0xFF0C:  // ，
    case 0x3002:  // 。
    case 0xFF01:  // ！
    case 0xFF1F:  // ？
    case 0xFF1B:  // ；
    case 0xFF1A:  // ：
    case 0x3001:  // 、
    case 0xFF09:  // ）
    case 0x300B:  // 》
    case 0x3011:  // 】
    case 0x300D:  // 」
    case 0x300F:  // 』
      return true;
    default:
      return false;
  }
}

// Whether the character (one grapheme cluster, UTF-8) is exactly one of the
// closing marks: a mark carrying a combining mark is another character.
bool isClosingMark(std::string_view cluster) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(cluster.size());
  UChar32 c;
  U8_NEXT(cluster.data(), i, length, c);
  return i == length && isClosingMarkCodePoint(c);
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Appends the characters of `text` to `out`, leaving out every single
// U+0020 that a closing mark follows. `text` is walked by grapheme cluster.
// Returns false, having appended nothing, when ICU cannot walk it.
// REQUIRES: text.size() <= kMaxTextBytes
bool dropBlanksBeforeMarks(std::string_view text, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UTextPtr utext(utext_openUTF8(nullptr, text.data(),
                                static_cast<std::int64_t>(text.size()),
                                &status));
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(),
                                                  status));
  if (U_FAILURE(status) || utext == nullptr || characters == nullptr) {
    return false;
  }
  characters->setText(utext.get(), status);
  if (U_FAILURE(status)) return false;

  // Boundaries of a UTF-8 UText are byte offsets into `text`.
  std::int32_t begin = characters->first();
  std::int32_t end = characters->next();
  while (end != icu::BreakIterator::DONE) {
    const std::int32_t after = characters->next();
    const std::string_view character = text.substr(begin, end - begin);
    const bool drop = character == " " && after != icu::BreakIterator::DONE &&
                      isClosingMark(text.substr(end, after - end));
    if (!drop) out.append(character);
    begin = end;
    end = after;
  }
  return true;
}

// The same walk by code point, for when ICU cannot provide its iterator.
// REQUIRES: text.size() <= kMaxTextBytes
void dropBlanksBeforeMarksByCodePoint(std::string_view text,
                                      std::string& out) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t begin = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c == 0x20 && i < length) {
      std::int32_t j = i;
      UChar32 next;
      U8_NEXT(text.data(), j, length, next);
      if (isClosingMarkCodePoint(next)) continue;
    }
    out.append(text.substr(static_cast<std::size_t>(begin),
                           static_cast<std::size_t>(i - begin)));
  }
}

// NaN, infinite and negative times count as 0.
double usableSeconds(double seconds) {
  return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

}  // namespace

double roundToPlaces(double value, int places) {
  const double scale = std::pow(10.0, places);
  const double scaled = value * scale;
  // Too large to have digits at that place: nothing to round.
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / scale;
}

std::string cleanTranscriptText(std::string_view text) {
  // No recogniser produces a result of 2 GiB; such a text is left alone
  // rather than walked with overflowing indexes.
  if (text.size() > kMaxTextBytes) return std::string(text);
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  std::string out;
  if (trimmed.empty()) return out;
  out.reserve(trimmed.size());
  if (!dropBlanksBeforeMarks(trimmed, out)) {
    dropBlanksBeforeMarksByCodePoint(trimmed, out);
  }
  return out;
}

StatusOr<std::vector<CollectedSegment>> collectSegments(
    const std::shared_ptr<SpeechTranscriber>& transcriber,
    double totalDurationSeconds, JsonLineWriter& out) {
  ResultStream& results = transcriber->results();
  std::vector<CollectedSegment> collected;
  for (;;) {
    StatusOr<std::optional<SpeechResult>> step = results.next();
    if (!step.ok()) return step.status();
    if (!step.value().has_value()) return collected;
    const SpeechResult& result = *step.value();
    if (!result.isFinal) continue;

    std::string text = cleanTranscriptText(result.text);
    if (text.empty()) continue;

    const double start = usableSeconds(result.startSeconds);
    double end = start + usableSeconds(result.durationSeconds);
    // Two huge times can add up to infinity, which no record can hold.
    if (!std::isfinite(end)) end = std::numeric_limits<double>::max();
    const double progress =
        totalDurationSeconds > 0
            ? std::min(end / totalDurationSeconds, 0.99)
            : 0.0;

    Record segment;
    segment["start"] = roundToPlaces(start, 2);
    segment["end"] = roundToPlaces(end, 2);
    segment["text"] = text;

    Record record;
    record["type"] = "segment";
    record["start"] = segment["start"];
    record["end"] = segment["end"];
    record["text"] = text;
    record["progress"] = roundToPlaces(progress, 3);

    collected.push_back(CollectedSegment{std::move(segment), std::move(text)});
    out.emitJSON(record);
  }
}

}  // namespace orvo
