#include "output/json_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "output/utf8.h"
#include "posix/file_io.h"
#include "posix/unique_fd.h"

namespace orvo {
namespace {

bool isWritableValue(const Record& value, bool insideArray);

bool isWritableObject(const Record& object) {
  for (const auto& item : object.items()) {
    if (!isWritableValue(item.value(), /*insideArray=*/false)) return false;
  }
  return true;
}

// Records hold texts, numbers, booleans, null, arrays of texts and arrays
// of objects; objects nest only through arrays.
bool isWritableValue(const Record& value, bool insideArray) {
  switch (value.type()) {
    case Record::value_t::string:
    case Record::value_t::boolean:
    case Record::value_t::null:
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned:
      return true;
    case Record::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Record::value_t::array: {
      if (insideArray) return false;
      bool texts = false;
      bool objects = false;
      for (const auto& element : value) {
        if (element.is_string()) {
          texts = true;
        } else if (element.is_object()) {
          objects = true;
          if (!isWritableObject(element)) return false;
        } else {
          return false;
        }
      }
      return !(texts && objects);
    }
    case Record::value_t::object:
      return insideArray && isWritableObject(value);
    default:
      return false;
  }
}

// `value` with every text and key that is not valid UTF-8 repaired.
Record withValidTexts(const Record& value) {
  switch (value.type()) {
    case Record::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return isValidUtf8(text) ? value : Record(toValidUtf8(text));
    }
    case Record::value_t::array: {
      Record out = Record::array();
      for (const auto& element : value) out.push_back(withValidTexts(element));
      return out;
    }
    case Record::value_t::object: {
      Record out = Record::object();
      for (const auto& item : value.items()) {
        // Two keys that differ only in invalid bytes may become one; the
        // later value wins, as for any repeated key.
        out[toValidUtf8(item.key())] = withValidTexts(item.value());
      }
      return out;
    }
    default:
      return value;
  }
}

std::string compactJson(const Record& record) {
  return record.dump(-1, ' ', /*ensure_ascii=*/false, Record::error_handler_t::strict);
}

}  // namespace

std::optional<std::string> formatRecordLine(const Record& record) {
  if (!record.is_object() || !isWritableObject(record)) return std::nullopt;
  std::string compact;
  try {
    compact = compactJson(record);
  } catch (const Record::exception&) {
    // A text that is not valid UTF-8 (from a model, a file name, the
    // environment, a library's message) is repaired rather than losing
    // the record: a final record must never be dropped.
    try {
      compact = compactJson(withValidTexts(record));
    } catch (const Record::exception&) {
      return std::nullopt;
    }
  }
  // A solidus byte can only stand inside a string (UTF-8 continuation and
  // lead bytes never equal 0x2F), so escaping every one is exact.
  std::string line;
  line.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') line.push_back('\\');
    line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

FdLineSink::FdLineSink(int fd, std::function<void()> onFailure)
    : fd_(fd), onFailure_(std::move(onFailure)) {}

void FdLineSink::writeLine(std::string_view line) {
  if (posix::writeAll(fd_, line) != 0) onFailure_();
}

namespace {

// Writes what the descriptor takes at once; whether it took it all.
bool writeWithoutWaiting(int fd, std::string_view line) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A description of our own, non-blocking, of the same pipe (the
    // caller's stays as it is). A line up to PIPE_BUF goes in whole or not
    // at all.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const posix::UniqueFd own(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (own.valid()) {
      ssize_t n;
      do {
        n = ::write(own.get(), line.data(), line.size());
      } while (n < 0 && errno == EINTR);
      return n == static_cast<ssize_t>(line.size());
    }
  }
  if (S_ISSOCK(st.st_mode)) {
    ssize_t n;
    do {
      n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
  }
  // A file, a terminal: write while poll() says the descriptor is ready.
  while (!line.empty()) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLOUT;
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLOUT) == 0) return false;
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool FdLineSink::tryWriteLine(std::string_view line) { return writeWithoutWaiting(fd_, line); }

void StringLineSink::writeLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(line);
}

std::vector<std::string> StringLineSink::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    out.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string StringLineSink::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

Record errorRecord(std::string_view code, std::string_view message) {
  Record record;
  record["type"] = "error";
  record["code"] = std::string(code);
  record["message"] = std::string(message);
  return record;
}

void JsonLineWriter::noteWritten(const Record& record) {
  std::lock_guard<std::mutex> state(stateMu_);
  ++recordsWritten_;
  const auto type = record.find("type");
  if (type == record.end()) untypedWritten_ = true;
  if (type != record.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "done" || t == "error") {
      finished_ = true;
      endedWithError_ = t == "error";
    } else if (t == "status") {
      const auto stage = record.find("stage");
      if (stage != record.end() && stage->is_string()) {
        lastStage_ = stage->get<std::string>();
      }
    }
  }
  firstWritten_.notify_all();
}

bool JsonLineWriter::emitLocked(const Record& record) {
  {
    std::lock_guard<std::mutex> state(stateMu_);
    if (finished_) return false;
  }
  std::optional<std::string> line = formatRecordLine(record);
  if (!line) return false;
  sink_->writeLine(*line);
  noteWritten(record);
  return true;
}

void JsonLineWriter::emitJSON(const Record& record) {
  std::lock_guard<std::mutex> lock(writeMu_);
  emitLocked(record);
}

void JsonLineWriter::emitError(std::string_view code, std::string_view message) {
  emitJSON(errorRecord(code, message));
}

bool JsonLineWriter::emitFinalError(std::string_view code,
                                    std::string_view message) {
  const Record record = errorRecord(code, message);
  std::lock_guard<std::mutex> lock(writeMu_);
  return emitLocked(record);
}

bool JsonLineWriter::tryEmitFinalError(
    const std::function<Record(const std::string& lastStage)>& makeError,
    std::chrono::milliseconds lockWait, std::string* stageSeen) {
  // Tries in short steps rather than with a timed lock: timed_mutex waits
  // in pthread_mutex_clocklock, which ThreadSanitizer (GCC 12) does not
  // see, so it took the unlock that follows for the unlock of a mutex not
  // held and ended the process.
  std::unique_lock<std::mutex> lock(writeMu_, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  bool locked = lock.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = lock.try_lock();
  }
  {
    std::lock_guard<std::mutex> state(stateMu_);
    *stageSeen = lastStage_;
    // A check record is the whole of its run: an error after it would be
    // a second outcome.
    if (finished_ || untypedWritten_) return false;
    // Whatever happens below, the run has ended here.
    finished_ = true;
    endedWithError_ = true;
  }
  if (!locked) return false;
  std::optional<std::string> line = formatRecordLine(makeError(*stageSeen));
  return line && sink_->tryWriteLine(*line);
}

bool JsonLineWriter::awaitFirstRecord(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> state(stateMu_);
  return firstWritten_.wait_until(state, deadline,
                                  [this] { return recordsWritten_ > 0; });
}

bool JsonLineWriter::endedWithError() const {
  std::lock_guard<std::mutex> state(stateMu_);
  return endedWithError_;
}

std::string JsonLineWriter::lastStage() const {
  std::lock_guard<std::mutex> state(stateMu_);
  return lastStage_;
}

}  // namespace orvo
