// The one writer of standard output: every record the tool reports goes out
// through JsonLineWriter::emitJSON as one JSON object on one line.
#ifndef ORVO_OUTPUT_JSON_WRITER_H_
#define ORVO_OUTPUT_JSON_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvo {

// A record: a JSON object. Keys keep their insertion order on the line.
using Record = nlohmann::ordered_json;

// The line for `record`: compact JSON, the solidus written as "\/", other
// non-ASCII characters as raw UTF-8, followed by one line feed. A text or
// key that is not valid UTF-8 is written repaired: each maximal ill-formed
// subsequence becomes one U+FFFD. nullopt when the record is not writable:
// not an object, a number that is not finite, or a value of a kind records
// never hold (only texts, numbers, booleans, null, arrays of texts and
// arrays of objects occur). Pure.
std::optional<std::string> formatRecordLine(const Record& record);

// Where complete lines go. Thread-safety: JsonLineWriter serialises calls.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes the whole line (which ends in a line feed) before returning.
  virtual void writeLine(std::string_view line) = 0;
  // Writes the line only if that can be done without waiting for the
  // reader; whether it was written whole. By default the same as
  // writeLine().
  virtual bool tryWriteLine(std::string_view line) {
    writeLine(line);
    return true;
  }
};

// Writes each line to a file descriptor with as many write() calls as it
// takes (a partial write or EINTR is retried), with no buffer of its own.
// Any other write failure calls `onFailure`, which is expected not to
// return (the caller has gone away).
class FdLineSink final : public LineSink {
 public:
  FdLineSink(int fd, std::function<void()> onFailure);
  void writeLine(std::string_view line) override;
  // Writes only what the descriptor takes at once (a pipe through a
  // non-blocking description of its own, a socket with MSG_DONTWAIT,
  // anything else while poll() says it is ready); never calls `onFailure`.
  bool tryWriteLine(std::string_view line) override;

 private:
  int fd_;
  std::function<void()> onFailure_;
};

// Keeps every line, for tests.
class StringLineSink final : public LineSink {
 public:
  void writeLine(std::string_view line) override;
  // The lines written so far, each without its line feed.
  std::vector<std::string> lines() const;
  // The whole output as written.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class JsonLineWriter {
 public:
  // `*sink` must remain live while this writer is in use.
  explicit JsonLineWriter(LineSink* sink) : sink_(sink) {}
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  // Writes the record as one line, or nothing when it is not writable.
  // Thread-safe: lines from concurrent callers never interleave.
  //
  // A done or error record is final: once one has been written, the writer
  // writes nothing more, so a run never shows two outcomes.
  void emitJSON(const Record& record);

  // Writes {"type":"error","code":code,"message":message}. Does not end the
  // process.
  void emitError(std::string_view code, std::string_view message);

  // Like emitError, but tells whether the record was written: false when a
  // final record had already gone out.
  bool emitFinalError(std::string_view code, std::string_view message);

  // For a process that must end now: writes the error record that
  // `makeError` builds from the stage of the last status record (chosen
  // while no other line can be written, so that it fits what was written
  // last), only if no final record (nor a check record, the one without a
  // "type") has gone out, no other line is being
  // written for longer than `lockWait` (a writer blocked on a full pipe
  // holds the line mid-way), and the sink takes the line without waiting.
  // Either way no record is written afterwards. Whether the record was
  // written; `*stageSeen` gets the stage it was built for.
  bool tryEmitFinalError(const std::function<Record(const std::string& lastStage)>& makeError,
                         std::chrono::milliseconds lockWait, std::string* stageSeen);

  // Waits until a first record has been written, or until `deadline`.
  // Whether one has.
  bool awaitFirstRecord(std::chrono::steady_clock::time_point deadline) const;

  // The `stage` of the last status record written, or "" before any.
  // Never waits for a write in progress.
  std::string lastStage() const;

  // Whether the final record written was an error record.
  bool endedWithError() const;

 private:
  // Writes under writeMu_; the state is then updated under stateMu_.
  bool emitLocked(const Record& record);
  void noteWritten(const Record& record);

  // Held while a line is written, so that lines never interleave.
  std::mutex writeMu_;
  LineSink* sink_;

  mutable std::mutex stateMu_;
  mutable std::condition_variable firstWritten_;
  int recordsWritten_ = 0;
  bool finished_ = false;
  bool endedWithError_ = false;
  bool untypedWritten_ = false;
  std::string lastStage_;
};

// The error record {"type":"error","code":...,"message":...}.
Record errorRecord(std::string_view code, std::string_view message);

}  // namespace orvo

#endif  // ORVO_OUTPUT_JSON_WRITER_H_
