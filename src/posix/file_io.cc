/*
 * Moves whole buffers through POSIX descriptors and loads small files into memory. The three
 * writers share one loop and differ only in the system call they hand it as a lambda, so partial
 * transfers and EINTR are handled in one place. The two readers carry loops of their own, because
 * a read of 0 bytes means the end of the data. Failures come back as an errno value or an empty
 * optional.
 */
#include "posix/file_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/unique_fd.h"

namespace orvo::posix {
namespace {

// The one retry loop: `write` writes some of the bytes from `done` on.
template <typename Write>
int writeLoop(std::string_view bytes, Write write) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // After 3 of 10 bytes, `done` is 3 and the next call gets the remaining 7. It is also passed
    // on its own, for callers that must work out a position.
    const ssize_t n = write(bytes.data() + done, bytes.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int writeAll(int fd, std::string_view bytes) {
  return writeLoop(bytes, [fd](const char* data, std::size_t size, std::size_t) {
    return ::write(fd, data, size);
  });
}

int writeAllAt(int fd, std::string_view bytes, off_t offset) {
  return writeLoop(bytes, [fd, offset](const char* data, std::size_t size,
                                       std::size_t done) {
    // pwrite() leaves the file position alone, so the target has to advance by hand: with offset
    // 100 and 3 bytes written, the next call writes at 103.
    return ::pwrite(fd, data, size, offset + static_cast<off_t>(done));
  });
}

int sendAll(int fd, std::string_view bytes) {
  return writeLoop(bytes, [fd](const char* data, std::size_t size, std::size_t) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
  });
}

int readExactly(int fd, void* data, std::size_t size) {
  char* const out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Errno values are positive, so -1 cannot be mistaken for one.
    if (n == 0) return kEndOfStream;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> readSmallFile(const std::string& path,
                                         std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Refuses an oversized file before any of it is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat().
    if (out.size() > maxBytes) return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace orvo::posix
