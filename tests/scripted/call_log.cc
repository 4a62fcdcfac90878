/*
 * Keeps an ordered list of named calls in memory and, once mirrorTo() has succeeded, also writes
 * each as a line of JSON. readCallLogFile() turns such a file back into calls, so another process
 * can inspect them. One mutex guards the list and the mirror descriptor; the filters and
 * formatters are free functions on plain vectors, so they serve live and reloaded calls alike.
 */
#include "scripted/call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "posix/file_io.h"

namespace orvo::scripted {

std::ostream& operator<<(std::ostream& os, const RecordedCall& call) {
  return os << call.name << "(" << call.arg << ")";
}

// withoutReaderThreadCalls() relies on these exact names. A further call made on the reader thread
// must be added here, or it will show up in mainThreadCalls().
bool isReaderThreadCall(const RecordedCall& call) {
  return call.name == "progress.fractionCompleted" ||
         call.name == "results.next";
}

CallLog::~CallLog() = default;

// One lock spans the file write and the push, so both keep the same order. The JSON line is built
// before the strings are moved from.
void CallLog::record(std::string name, std::string arg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (mirrorFd_.valid()) {
    const nlohmann::json line = {{"name", name}, {"arg", arg}};
    // Arguments are test data; an ill-formed byte must not stop the log.
    posix::writeAll(mirrorFd_.get(),
             line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 "\n");
  }
  calls_.push_back(RecordedCall{std::move(name), std::move(arg)});
}

std::vector<RecordedCall> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<RecordedCall> CallLog::mainThreadCalls() const {
  return withoutReaderThreadCalls(calls());
}

std::vector<std::string> CallLog::mainThreadNames() const {
  return callNames(mainThreadCalls());
}

std::vector<RecordedCall> CallLog::callsNamed(std::string_view name) const {
  std::vector<RecordedCall> out;
  // calls() returns a copy, so moving out of its elements leaves the log intact.
  for (RecordedCall& call : calls()) {
    if (call.name == name) out.push_back(std::move(call));
  }
  return out;
}

std::size_t CallLog::count(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(),
      [&](const RecordedCall& call) { return call.name == name; }));
}

// Empties only the list in memory; lines already mirrored stay in the file.
void CallLog::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Opens before locking, so a failure leaves any earlier mirror in place. Calls recorded before
// this are not written to the file.
Status CallLog::mirrorTo(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return Status::Error("cannot open call log " + path + ": " +
                         std::strerror(errno));
  }
  std::lock_guard<std::mutex> lock(mu_);
  mirrorFd_ = std::move(fd);
  return Status::Ok();
}

StatusOr<std::vector<RecordedCall>> readCallLogFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot read call log " + path);
  std::vector<RecordedCall> calls;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    // With exceptions off, bad JSON yields a discarded value that is not an object, so the check
    // below covers syntax and shape alike. A single bad line, even a blank one, rejects the whole
    // file.
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("name") ||
        !json["name"].is_string() || !json.contains("arg") ||
        !json["arg"].is_string()) {
      return Status::Error("call log " + path + " line " +
                           std::to_string(lineNumber) + " is malformed: " + line);
    }
    calls.push_back(RecordedCall{json["name"].get<std::string>(),
                                 json["arg"].get<std::string>()});
  }
  return calls;
}

std::vector<RecordedCall> withoutReaderThreadCalls(
    const std::vector<RecordedCall>& calls) {
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls) {
    if (!isReaderThreadCall(call)) out.push_back(call);
  }
  return out;
}

std::vector<std::string> callNames(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const RecordedCall& call : calls) names.push_back(call.name);
  return names;
}

// A call "a" gives "a" without an argument and "a:b" with argument "b".
std::vector<std::string> callTexts(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> texts;
  texts.reserve(calls.size());
  for (const RecordedCall& call : calls) {
    texts.push_back(call.arg.empty() ? call.name : call.name + ":" + call.arg);
  }
  return texts;
}

// to_chars without a precision gives the shortest text that reads back to the same value, whatever
// the locale: 0.1 gives "0.1" and 1.0 gives "1". NaN is handled first so that its sign never
// shows.
std::string formatDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace orvo::scripted
