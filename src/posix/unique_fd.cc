#include "posix/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvo::posix {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close() fails, EINTR included:
  // retrying could close a descriptor another thread has just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace orvo::posix
