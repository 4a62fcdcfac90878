// Error values used throughout the tool.
//
// Every fallible operation returns a Status (or a StatusOr<T>). A failed
// Status carries a human-readable description: it is what a caller appends
// after a prefix such as "本地转写失败：". Backends convert their library's
// codes into a Status in exactly one place each.
#ifndef ORVO_ENGINE_STATUS_H_
#define ORVO_ENGINE_STATUS_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvo {

class Status {
 public:
  // An OK status.
  Status() = default;

  static Status Ok() { return Status(); }

  // A failure with a description for people. `domain` and `code` identify
  // errors that callers may want to tell apart (the tool's own errors use
  // the domain "OrvoSpeechTranscriber"); both may stay empty.
  static Status Error(std::string description, std::string domain = {},
                      int code = 0) {
    Status s;
    s.ok_ = false;
    s.description_ = std::move(description);
    s.domain_ = std::move(domain);
    s.code_ = code;
    return s;
  }

  bool ok() const { return ok_; }
  const std::string& description() const { return description_; }
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  bool ok_ = true;
  std::string description_;
  std::string domain_;
  int code_ = 0;
};

// Either a value or a failed Status.
template <typename T>
class StatusOr {
 public:
  StatusOr(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok()
  StatusOr(Status status) : v_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(v_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The failure; an OK status when a value is held.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  // REQUIRES: ok()
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_STATUS_H_
