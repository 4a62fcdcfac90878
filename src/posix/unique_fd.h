// The one owner of a POSIX file descriptor.
#ifndef ORVO_POSIX_UNIQUE_FD_H_
#define ORVO_POSIX_UNIQUE_FD_H_

#include <utility>

namespace orvo::posix {

// Owns a file descriptor and closes it on destruction; -1 owns nothing.
// Movable, not copyable. Thread-safety: like an int, one owner at a time.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (ignoring a failure) and owns `fd` instead.
  void reset(int fd = -1);

  // Closes the descriptor now. Returns 0, or the errno value of a failed
  // close, which may report a delayed write error. Owns nothing after.
  // REQUIRES: valid()
  int close();

 private:
  int fd_ = -1;
};

}  // namespace orvo::posix

#endif  // ORVO_POSIX_UNIQUE_FD_H_
