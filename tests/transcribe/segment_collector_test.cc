/*
 * Checks how recognition results become transcript segments: the cleaning of their text, the
 * rounding of their times, and the collector that uses both. The collector tests queue results in
 * a channel, end or fail it, and then let collectSegments read it to the end on the same thread.
 * What it kept comes back as a list of text and JSON object pairs, while the records it wrote on
 * the way are read back from the line sink. The list and the records are compared separately,
 * because a stream error loses the list but not the records.
 */
#include "transcribe/segment_collector.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/result_channel.h"
#include "output/json_writer.h"
#include "support/json_lines.h"

namespace orvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CleanTranscriptTextTest, TrimsAndDropsOnlyTheBlankBeforeAClosingMark) {
  struct Case {
    const char* input;
    const char* output;
  };
  // One blank at most is dropped before a mark: "a  ，b" has two spaces and keeps one. Opening
  // marks are not treated this way, so "（ 你好 ）" loses the space before "）" but keeps the one after
  // "（".
  static const Case kCases[] = {
      {"  你好 ，世界 。 ", "你好，世界。"},
      {"Hello , world", "Hello , world"},
      {"a  ，b", "a ，b"},
      {"（ 你好 ）", "（ 你好）"},
      {"好\t，", "好\t，"},
      {" \t\n \n\r\v\f ", ""},
      {"", ""},
      // Every closing mark.
      {"a ，a 。a ！a ？a ；a ：a 、a ）a 》a 】a 」a 』",
       "a，a。a！a？a；a：a、a）a》a】a」a』"},
      // Other punctuation and other blanks keep their blank.
      {"a .", "a ."},
      {"a ﹐b", "a ﹐b"},
      {"a ,", "a ,"},
      {"好\u3000，", "好\u3000，"},
      {"好\u00A0，", "好\u00A0，"},
      {"好\n，", "好\n，"},
      // The blank is dropped only when the mark directly follows it.
      {"a  b ，", "a  b，"},
      {"，", "，"},
      {" ，", "，"},
      // Trimming covers Zs, Zl, Zp, U+0009..U+000D and U+0085.
      {"\u3000\u00A0\u2028\u2029\u0085\u2003好\u200A\r\n", "好"},
      // A zero-width space is not in the set and stays.
      {"\u200B好\u200B", "\u200B好\u200B"},
      // A blank carrying a combining mark is not a single blank.
      {"a \u0301，", "a \u0301，"},
      // A mark carrying a combining mark is no longer that mark.
      {"a ，\u0301", "a ，\u0301"},
      // Whole grapheme clusters before the blank are kept intact.
      {"👨‍👩‍👧 ，", "👨‍👩‍👧，"},
      {"e\u0301 。", "e\u0301。"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(cleanTranscriptText(c.input), c.output) << "input: " << c.input;
  }
}

TEST(RoundToPlacesTest, RoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    int places;
    double rounded;
  };
  // 12.3456 to 2 places goes through 1234.56 and 1235 to 12.35. The values 0.125 and 2.5 are exact
  // in binary, so they are true halves, and their negatives move away from zero too. For 1e300,
  // multiplying by 10^10 would exceed the range of a double, yet the value has to come back
  // unchanged rather than as infinity.
  static const Case kCases[] = {
      {12.3456, 2, 12.35},  {13.8456, 2, 13.85}, {65.4321, 2, 65.43},
      {7.996, 2, 8.0},      {0.125, 2, 0.13},    {-0.125, 2, -0.13},
      {2.5, 0, 3.0},        {-2.5, 0, -3.0},     {0.49975, 3, 0.5},
      {0.25, 3, 0.25},      {0.0, 2, 0.0},       {1e300, 10, 1e300},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(roundToPlaces(c.value, c.places), c.rounded)
        << c.value << " to " << c.places << " places";
  }
}

// The leading true marks the result as final; the collector skips results where it is false.
SpeechResult finalResult(std::string text, double start, double duration) {
  return SpeechResult{true, std::move(text), start, duration};
}

class CollectSegmentsTest : public ::testing::Test {
 protected:
  // Feeds `results` and the end of the stream, then collects.
  StatusOr<std::vector<CollectedSegment>> collect(
      const std::vector<SpeechResult>& results, double total) {
    // The whole stream, its end included, is queued before reading starts, since nothing else on
    // this thread could end it while collectSegments reads.
    for (const SpeechResult& r : results) transcriber_->channel().push(r);
    transcriber_->channel().finish();
    return collectSegments(transcriber_, total, out_);
  }

  std::vector<Record> records() const { return testing::orderedJsonLines(sink_.lines()); }

  // The object kept in the returned list; unlike the written record it has no type and no
  // progress.
  static Record segmentObject(double start, double end, const char* text) {
    Record r;
    r["start"] = start;
    r["end"] = end;
    r["text"] = text;
    return r;
  }

  static Record segmentRecord(double start, double end, const char* text,
                              double progress) {
    Record r;
    r["type"] = "segment";
    r["start"] = start;
    r["end"] = end;
    r["text"] = text;
    r["progress"] = progress;
    return r;
  }

  StringLineSink sink_;
  // Takes the address of sink_, so it is declared after it and destroyed before it.
  JsonLineWriter out_{&sink_};
  std::shared_ptr<ChannelTranscriber> transcriber_ =
      std::make_shared<ChannelTranscriber>(Locale{"zh-CN"},
                                           TranscriberOptions{true});
};

// A result is kept only if it is final and still has text after cleaning, so a draft with text and
// a final result of blanks both vanish. Progress is the end over the total: 2 / 10 = 0.2, then 5 /
// 10 = 0.5.
TEST_F(CollectSegmentsTest, KeepsFinalNonEmptyResultsInArrivalOrder) {
  auto collected = collect(
      {
          SpeechResult{false, "还在变", 0, 1},
          finalResult(" 你好 ，", 0.5, 1.5),
          finalResult(" \t\n ", 2, 1),
          SpeechResult{false, "  ", 2, 1},
          finalResult("世界 。", 3, 2),
      },
      10);
  ASSERT_TRUE(collected.ok());
  ASSERT_EQ(collected.value().size(), 2u);
  EXPECT_EQ(collected.value()[0].text, "你好，");
  EXPECT_EQ(collected.value()[0].segment, segmentObject(0.5, 2, "你好，"));
  EXPECT_EQ(collected.value()[1].text, "世界。");
  EXPECT_EQ(collected.value()[1].segment, segmentObject(3, 5, "世界。"));
  EXPECT_THAT(records(), ElementsAre(segmentRecord(0.5, 2, "你好，", 0.2),
                                     segmentRecord(3, 5, "世界。", 0.5)));
}

TEST_F(CollectSegmentsTest, ProgressIsTheShareCoveredCappedBelowOne) {
  struct Case {
    double start;
    double duration;
    double progress;
  };
  // Progress is (start + duration) / 120 to three places: 59.97 / 120 = 0.49975 becomes 0.5. The
  // cap is 0.99, so 119.9 / 120 = 0.9992 is cut to it, as are results ending at or beyond the
  // total.
  static const Case kCases[] = {
      {0, 30, 0.25},     {50, 9.97, 0.5},  {100, 19.9, 0.99},
      {110, 10, 0.99},   {110, 50, 0.99},  {0, 1.2, 0.01},
      {0, 0.05, 0.0},    // 0.000416 rounds to 0
  };
  std::vector<SpeechResult> results;
  // All cases share one stream, and arrival order lets record i be matched with case i. Progress
  // follows each result alone and may fall, here from 0.99 to 0.01.
  for (const Case& c : kCases) results.push_back(finalResult("字", c.start, c.duration));
  ASSERT_TRUE(collect(results, 120).ok());
  const std::vector<Record> written = records();
  ASSERT_EQ(written.size(), std::size(kCases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i]["progress"].get<double>(), kCases[i].progress)
        << "start " << kCases[i].start << " duration " << kCases[i].duration;
  }
}

TEST_F(CollectSegmentsTest, StartAndEndAreRoundedSeparately) {
  auto collected = collect(
      {finalResult("一", 12.3456, 1.5), finalResult("二", 1.004, 1.004)}, 0);
  ASSERT_TRUE(collected.ok());
  ASSERT_EQ(collected.value().size(), 2u);
  EXPECT_EQ(collected.value()[0].segment, segmentObject(12.35, 13.85, "一"));
  // 2.008 rounds to 2.01; the rounded start plus the length would give 2.
  EXPECT_EQ(collected.value()[1].segment, segmentObject(1, 2.01, "二"));
  // No duration known: progress 0.
  EXPECT_THAT(records(), ElementsAre(segmentRecord(12.35, 13.85, "一", 0),
                                     segmentRecord(1, 2.01, "二", 0)));
}

TEST_F(CollectSegmentsTest, UnusableTimesCountAsZero) {
  struct Case {
    double start;
    double duration;
    double wantStart;
    double wantEnd;
  };
  // Start and duration are replaced independently: a NaN start with length 2 gives 0 to 2, while a
  // start of 3 with a NaN length gives 3 to 3. Negative values count as unusable too, so an end
  // never lies before its start.
  static const Case kCases[] = {
      {kNaN, 2, 0, 2},    {kInf, 2, 0, 2},   {-kInf, 2, 0, 2},
      {-1, 2, 0, 2},      {3, kNaN, 3, 3},   {3, kInf, 3, 3},
      {3, -0.5, 3, 3},    {kNaN, kNaN, 0, 0},
  };
  std::vector<SpeechResult> results;
  for (const Case& c : kCases) results.push_back(finalResult("字", c.start, c.duration));
  auto collected = collect(results, 10);
  ASSERT_TRUE(collected.ok());
  const std::vector<Record> written = records();
  ASSERT_EQ(written.size(), std::size(kCases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(written[i],
              segmentRecord(c.wantStart, c.wantEnd, "字", c.wantEnd / 10))
        << "start " << c.start << " duration " << c.duration;
  }
}

TEST_F(CollectSegmentsTest, StreamErrorEndsCollectionAfterTheRecordsWritten) {
  // The channel is driven directly because collect() ends the stream normally. The result pushed
  // before the failure is still delivered and written, and only then does the error replace the
  // list.
  transcriber_->channel().push(finalResult("一", 0, 1));
  transcriber_->channel().fail(Status::Error("识别器崩溃"));
  auto collected = collectSegments(transcriber_, 10, out_);
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.status().description(), "识别器崩溃");
  EXPECT_THAT(records(), ElementsAre(segmentRecord(0, 1, "一", 0.1)));
}

TEST_F(CollectSegmentsTest, EmptyStreamGivesAnEmptyList) {
  auto collected = collect({}, 10);
  // A stream without results is a success, not an error, and writes no line at all.
  ASSERT_TRUE(collected.ok());
  EXPECT_THAT(collected.value(), IsEmpty());
  EXPECT_THAT(sink_.lines(), IsEmpty());
}

}  // namespace
}  // namespace orvo
