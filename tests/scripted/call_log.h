// A record of every call a scripted double receives, so that tests can
// assert what was asked, in which order, and what was not asked at all.
//
// Call names are "<seam>.<operation>": "engine.supportedLocale",
// "analyzer.finalizeAndFinish", "platform.preferredLanguages",
// "media.openAudioFile", ... (each double's header lists its names and what
// it puts in `arg`).
//
// Thread-safety: every member may be called from any thread.
#ifndef ORVO_TESTS_SCRIPTED_CALL_LOG_H_
#define ORVO_TESTS_SCRIPTED_CALL_LOG_H_

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"
#include "posix/unique_fd.h"

namespace orvo::scripted {

struct RecordedCall {
  std::string name;
  // The argument as text; empty for calls without one.
  std::string arg;

  friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

std::ostream& operator<<(std::ostream& os, const RecordedCall& call);

// The calls made from reader threads: the progress poller's
// "progress.fractionCompleted" and the result collector's "results.next".
// Their position among the main thread's calls depends on scheduling.
bool isReaderThreadCall(const RecordedCall& call);

class CallLog {
 public:
  CallLog() = default;
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  void record(std::string name, std::string arg = {});

  std::vector<RecordedCall> calls() const;
  // The calls without those of isReaderThreadCall: the sequence the main
  // thread made, whatever the scheduling.
  std::vector<RecordedCall> mainThreadCalls() const;
  // The names of mainThreadCalls(), in order.
  std::vector<std::string> mainThreadNames() const;
  // The calls named `name`, in order.
  std::vector<RecordedCall> callsNamed(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return count(name) != 0; }
  void clear();

  // From now on, also appends each call to the file at `path` as one JSON
  // line {"name":...,"arg":...}, written with a single write() before
  // record() returns, so nothing is lost when the process ends abruptly.
  // The file is created when missing and appended to otherwise.
  Status mirrorTo(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  posix::UniqueFd mirrorFd_;
};

// Reads a file written through CallLog::mirrorTo.
StatusOr<std::vector<RecordedCall>> readCallLogFile(const std::string& path);

// The calls of `calls` without those of isReaderThreadCall.
std::vector<RecordedCall> withoutReaderThreadCalls(
    const std::vector<RecordedCall>& calls);

// The names of `calls`, in order.
std::vector<std::string> callNames(const std::vector<RecordedCall>& calls);

// Each of `calls` as "name", or "name:arg" when it has an argument.
std::vector<std::string> callTexts(const std::vector<RecordedCall>& calls);

// `value` as the shortest text that reads back to the same double ("2.5",
// "nan", "inf", "-inf").
std::string formatDouble(double value);

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_CALL_LOG_H_
