// Whole-buffer writes and reads and small whole-file reads over POSIX
// calls, with the retries that partial transfers and EINTR need.
//
// Pure POSIX: no Status and no texts, so that any floor (the output writer
// included) can use them; callers turn an errno value into their own error.
#ifndef ORVO_POSIX_FILE_IO_H_
#define ORVO_POSIX_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::posix {

// Writes all of `bytes` to `fd` at its file position, retrying partial
// writes and EINTR. Returns 0, or the errno value of the write that failed
// (some bytes may have been written by then).
int writeAll(int fd, std::string_view bytes);

// Like writeAll(), at `offset` (pwrite): the file position stays as it is.
int writeAllAt(int fd, std::string_view bytes, off_t offset);

// Like writeAll(), for a socket: send() with MSG_NOSIGNAL, so that a peer
// that has closed gives EPIPE instead of raising SIGPIPE.
int sendAll(int fd, std::string_view bytes);

// What readExactly() returns when the stream ends before `size` bytes.
inline constexpr int kEndOfStream = -1;

// Reads exactly `size` bytes from `fd` into `data`, retrying short reads
// and EINTR. Returns 0; kEndOfStream when the stream ends first; or the
// errno value of the read that failed. `data` holds what was read so far
// in both failures.
int readExactly(int fd, void* data, std::size_t size);

// The whole content of the regular file at `path` when it holds at most
// `maxBytes` bytes; nullopt when it is missing, unreadable, no regular
// file, or larger.
std::optional<std::string> readSmallFile(const std::string& path,
                                         std::size_t maxBytes);

// The size of the regular file at `path` (symbolic links followed), or
// nullopt when there is none.
std::optional<std::uint64_t> fileSize(const std::string& path);

}  // namespace orvo::posix

#endif  // ORVO_POSIX_FILE_IO_H_
