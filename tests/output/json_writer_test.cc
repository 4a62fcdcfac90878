/*
 * Checks how records turn into JSON lines and how a writer ends its stream with one final record.
 * The formatting tests run tables of records through formatRecordLine, and the writer tests put a
 * JsonLineWriter over a StringLineSink and read back the lines it kept. Where blocking or
 * whole-line writes matter, an FdLineSink on a real pipe takes its place, with threads at the
 * ends. A writer is given a pointer to its sink, so the sink is declared first and outlives it.
 */
#include "output/json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

Record one(const char* key, Record value) {
  Record r;
  r[key] = std::move(value);
  return r;
}

struct LineCase {
  const char* name;
  Record record;
  const char* line;  // without the line feed
};

TEST(FormatRecordLineTest, WritesCompactEscapedLines) {
  const LineCase cases[] = {
      {"line feed", one("t", "a\nb"), R"({"t":"a\nb"})"},
      {"slash", one("t", "a/b"), R"({"t":"a\/b"})"},
      {"quote and backslash", one("t", "\"\\"), R"({"t":"\"\\"})"},
      {"control", one("t", std::string("\x01\t", 2)), R"({"t":"\u0001\t"})"},
      {"raw chinese", one("t", "你好，世界。"), "{\"t\":\"你好，世界。\"}"},
      {"empty array", one("a", Record::array()), R"({"a":[]})"},
      {"null", one("n", nullptr), R"({"n":null})"},
      {"booleans", Record{{"a", true}, {"b", false}}, R"({"a":true,"b":false})"},
      {"array of texts", one("a", Record::array({"x", "y"})), R"({"a":["x","y"]})"},
      {"array of records", one("s", Record::array({Record{{"t", "/"}}})),
       R"({"s":[{"t":"\/"}]})"},
      {"insertion order", Record{{"type", "error"}, {"code", "c"}, {"message", "m"}},
       R"({"type":"error","code":"c","message":"m"})"},
  };
  for (const LineCase& c : cases) {
    const std::optional<std::string> line = formatRecordLine(c.record);
    // An assertion rather than an expectation, because the next statement dereferences the
    // optional.
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, std::string(c.line) + "\n") << c.name;
  }
}

// Compares values, not spelling, with exact equality. 4.9e-324 is the smallest positive double,
// and 65.4321 has no exact binary form, so too few digits would show as a different value.
TEST(FormatRecordLineTest, NumbersReadBackAsTheSameDouble) {
  for (double v : {0.0, 0.25, 65.4321, 1e-300, 4.9e-324, 123456789.125, -3.5}) {
    const std::optional<std::string> line = formatRecordLine(one("v", v));
    ASSERT_TRUE(line.has_value()) << v;
    EXPECT_EQ(nlohmann::json::parse(*line)["v"].get<double>(), v) << *line;
  }
}

// One bad value drops the whole record, however deep it sits. Shape counts too: the top level must
// be an object, and array elements may be texts or records. A number is fine as a direct value but
// not in an array, and an empty array is fine as a value but not inside another array.
TEST(FormatRecordLineTest, DropsRecordsThatAreNotWritable) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Record record;
  } cases[] = {
      {"NaN", one("v", std::nan(""))},
      {"infinity", one("v", inf)},
      {"negative infinity", one("v", -inf)},
      {"NaN inside a nested record", one("s", Record::array({one("v", std::nan(""))}))},
      {"not an object", Record::array({"x"})},
      {"object as a direct value", one("o", Record{{"k", 1.0}})},
      {"array of arrays", one("a", Record::array({Record::array()}))},
      {"array of numbers", one("a", Record::array({1.0}))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(formatRecordLine(c.record).has_value()) << c.name;
  }
}

// Texts from models, file names, the environment and library messages may
// hold any bytes: each maximal ill-formed subsequence becomes one U+FFFD,
// in values, in texts inside arrays and nested records, and in keys.
TEST(FormatRecordLineTest, RepairsTextsThatAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  // The count of replacements follows from where a sequence stops being possible. E4 BD is a valid
  // start of a three-byte character, so it gives one. ED cannot be followed by A0, so ED, A0 and
  // 80 are replaced singly and give three. One literal is split before its b because \xFFb would
  // be read as a single hex escape.
  const struct {
    const char* name;
    Record record;
    std::string line;
  } cases[] = {
      {"latin-1 word", one("t", std::string("caf\xE9 na\xEFve")),
       "{\"t\":\"caf" + r + " na" + r + "ve\"}"},
      {"invalid byte", one("t", std::string("a\xFF" "b")), "{\"t\":\"a" + r + "b\"}"},
      {"sequence cut short", one("t", std::string("\xE4\xBD")), "{\"t\":\"" + r + "\"}"},
      {"cut short before ascii", one("t", std::string("\xE4\xBDx")), "{\"t\":\"" + r + "x\"}"},
      {"surrogate", one("t", std::string("\xED\xA0\x80")), "{\"t\":\"" + r + r + r + "\"}"},
      {"beyond U+10FFFF", one("t", std::string("\xF4\x90\x80\x80")),
       "{\"t\":\"" + r + r + r + r + "\"}"},
      {"overlong slash", one("t", std::string("\xC0\xAF")), "{\"t\":\"" + r + r + "\"}"},
      {"path with a slash", one("t", std::string("../evil\xFF.txt")),
       "{\"t\":\"..\\/evil" + r + ".txt\"}"},
      {"inside an array of texts", one("a", Record::array({std::string("\xFF"), "ok"})),
       "{\"a\":[\"" + r + "\",\"ok\"]}"},
      {"inside a nested record",
       one("s", Record::array({Record{{"text", std::string("x\x80")}, {"start", 1.5}}})),
       "{\"s\":[{\"text\":\"x" + r + "\",\"start\":1.5}]}"},
      {"key", one("k\xFF", "v"), "{\"k" + r + "\":\"v\"}"},
      {"valid text beside it is kept", Record{{"a", "你好"}, {"b", std::string("\xFE")}},
       "{\"a\":\"你好\",\"b\":\"" + r + "\"}"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> line = formatRecordLine(c.record);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, c.line + "\n") << c.name;
  }
}

// A final record holding such a text is still final: it is written, and
// nothing after it.
TEST(JsonLineWriterTest, FinalRecordWithBadBytesIsWrittenAndFinal) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  out.emitJSON(Record{{"type", "done"}, {"text", std::string("\xE9t\xE9")}});
  out.emitError("transcription_failed", "late");
  ASSERT_EQ(sink.lines().size(), 1u);
  // Parsing is part of the check, since the parser throws on ill-formed UTF-8.
  EXPECT_EQ(nlohmann::json::parse(sink.lines()[0])["text"], "\xEF\xBF\xBDt\xEF\xBF\xBD");
}

TEST(JsonLineWriterTest, ErrorRecordHasExactlyThreeKeys) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  out.emitError("missing_input", "缺少 --input 音频文件路径");
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json j = nlohmann::json::parse(lines[0]);
  // Comparing the whole object makes an extra key fail as well as a missing one. Key order plays
  // no part in this comparison.
  EXPECT_EQ(j, (nlohmann::json{{"type", "error"},
                               {"code", "missing_input"},
                               {"message", "缺少 --input 音频文件路径"}}));
  EXPECT_EQ(sink.text().back(), '\n');
  EXPECT_NE(sink.text().substr(0, 3), "\xEF\xBB\xBF");
}

TEST(JsonLineWriterTest, NothingIsWrittenAfterAFinalRecord) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  out.emitJSON(Record{{"type", "status"}, {"stage", "preparing"}});
  out.emitJSON(Record{{"type", "done"}, {"text", ""}});
  out.emitJSON(Record{{"type", "segment"}, {"text", "late"}});
  // The result tells whether the error was written; here the done record has already ended the
  // stream.
  EXPECT_FALSE(out.emitFinalError("transcription_failed", "x"));
  ASSERT_EQ(sink.lines().size(), 2u);
  EXPECT_EQ(out.lastStage(), "preparing");
  // A refused error does not change how the stream ended.
  EXPECT_FALSE(out.endedWithError());
}

TEST(JsonLineWriterTest, AnErrorIsFinalToo) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  EXPECT_TRUE(out.emitFinalError("asset_install_failed", "x"));
  out.emitJSON(Record{{"type", "done"}, {"text", ""}});
  out.emitError("transcription_failed", "y");
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_TRUE(out.endedWithError());
}

TEST(JsonLineWriterTest, DroppedRecordLeavesTheWriterUsable) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  out.emitJSON(one("v", std::nan("")));
  // This record has no type and does not end the stream; it shows that the dropped one did not
  // either.
  out.emitJSON(one("v", 1.5));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{R"({"v":1.5})"});
}

// Lines far longer than a pipe's buffer, written by many threads at once
// into a real pipe, arrive whole and one after another.
TEST(FdLineSinkTest, ConcurrentLongLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdLineSink sink(fds[1], [] { ADD_FAILURE() << "write failed"; });
  JsonLineWriter out(&sink);

  std::string received;
  // Must run before the writers are joined: 80 lines of about 100,000 bytes come to some 8 MB, far
  // more than the pipe holds, so without a reader they would block forever.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Read returns 0 once the write end is closed, which is what ends this thread.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLinesEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&out, t] {
      // Each thread repeats its own letter, thread 3 using d, so bytes from another line would
      // show up in the body.
      const std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        out.emitJSON(Record{{"t", static_cast<double>(t)}, {"body", body}});
      }
    });
  }
  // The order matters: the writers finish, closing the write end gives the reader its end of file,
  // and only after its join may this thread look at received, which has no lock.
  for (std::thread& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int lines = 0;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    // Also keeps the loop finite: npos + 1 wraps to 0 and would start again from the beginning.
    ASSERT_NE(end, std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(received.substr(start, end - start));
    const int t = static_cast<int>(j["t"].get<double>());
    EXPECT_EQ(j["body"].get<std::string>(),
              std::string(100000, static_cast<char>('a' + t)));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

// Passed to tryEmitFinalError, which calls it with the last stage. An empty stage, as when no
// status record was written, gives transcription_failed.
Record errorFor(const std::string& stage) {
  return errorRecord(stage == "preparing" ? "asset_install_failed" : "transcription_failed", "x");
}

// The final record of a process that must end: built for the stage last
// written, never waiting long for a line in progress or for the reader.
TEST(JsonLineWriterTest, TryEmitFinalErrorNeverWaitsForTheReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A small pipe makes the 20,000-byte line below certain to block. The call returns the capacity
  // actually set, hence the check against 0.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  FdLineSink sink(fds[1], [] { ADD_FAILURE() << "write failed"; });
  JsonLineWriter out(&sink);
  std::string stage;

  // Room in the pipe: written, for the stage of the last status record.
  out.emitJSON(Record{{"type", "status"}, {"stage", "preparing"}});
  EXPECT_TRUE(out.tryEmitFinalError(errorFor, std::chrono::milliseconds(50), &stage));
  EXPECT_EQ(stage, "preparing");
  char buf[8192];
  // Besides fetching both short lines, this empties the pipe for the next part.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("asset_install_failed"),
            std::string::npos);
  // Final: nothing more.
  out.emitError("transcription_failed", "late");
  EXPECT_FALSE(out.tryEmitFinalError(errorFor, std::chrono::milliseconds(50), &stage));

  // A full pipe, a writer blocked on it holding its line: no wait beyond
  // the lock wait, no record.
  JsonLineWriter blocked(&sink);
  // Needs a fresh writer, because the first has already ended. The line fills the pipe and the
  // thread then stays inside the write.
  std::thread writer([&] { blocked.emitJSON(one("t", std::string(20000, 'x'))); });
  // Gives the thread time to reach the blocked write before the final error is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(blocked.tryEmitFinalError(errorFor, std::chrono::milliseconds(50), &stage));
  // The lock wait is 50 ms; the wider bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  // The stream counts as ended with an error although no error record reached the pipe.
  EXPECT_TRUE(blocked.endedWithError());
  // Let the blocked writer finish: read up to the end of its line.
  std::thread drain([&] {
    std::string got;
    // Stops at the line feed because the write end stays open, so no end of file would come. It
    // borrows buf, which the main thread leaves alone until the join.
    while (got.find('\n') == std::string::npos) {
      const ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
  });
  writer.join();
  drain.join();

  // A full pipe and no line in progress: not written, returns at once.
  const int flags = ::fcntl(fds[1], F_GETFL);
  ::close(fds[0]);
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  ASSERT_GE(::fcntl(again[1], F_SETPIPE_SZ, 4096), 0);
  ::fcntl(again[1], F_SETFL, flags | O_NONBLOCK);
  // Non-blocking mode lets this loop end: once the pipe is full, write returns -1 instead of
  // waiting. The old flags are then put back, so the sink gets a blocking descriptor and a plain
  // write would hang.
  while (::write(again[1], buf, sizeof buf) > 0) {
  }
  ::fcntl(again[1], F_SETFL, flags);
  FdLineSink fullSink(again[1], [] { ADD_FAILURE() << "write failed"; });
  JsonLineWriter onFull(&fullSink);
  EXPECT_FALSE(onFull.tryEmitFinalError(errorFor, std::chrono::milliseconds(50), &stage));
  // This writer has emitted no status record, so there is no stage to report.
  EXPECT_EQ(stage, "");
  ::close(fds[1]);
  ::close(again[0]);
  ::close(again[1]);
}

// A signal after the check record: the check has answered, nothing more.
TEST(JsonLineWriterTest, NoFinalErrorAfterACheckRecord) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  // Ends the stream without a type key, and not as an error.
  out.emitJSON(Record{{"available", true}, {"reason", nullptr}});
  std::string stage;
  EXPECT_FALSE(out.tryEmitFinalError(errorFor, std::chrono::milliseconds(50), &stage));
  EXPECT_EQ(sink.lines().size(), 1u);
  EXPECT_FALSE(out.endedWithError());
}

TEST(JsonLineWriterTest, AwaitFirstRecord) {
  StringLineSink sink;
  JsonLineWriter out(&sink);
  // The wait takes a point in time, not a duration, so the deadline is computed afresh at each
  // call.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_FALSE(out.awaitFirstRecord(soon()));
  std::thread writer([&] { out.emitJSON(Record{{"type", "status"}, {"stage", "preparing"}}); });
  // Holds whether the record comes before or during the wait; ten seconds is only the upper limit.
  EXPECT_TRUE(out.awaitFirstRecord(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  writer.join();
  // A first record written earlier still counts.
  EXPECT_TRUE(out.awaitFirstRecord(soon()));
}

}  // namespace
}  // namespace orvo
