// File-system helpers of the model store: errno texts for people, advisory
// locks on paths, atomic writes, SHA-256 of files.
#ifndef ORVO_PLATFORM_LINUX_MODELS_FILE_UTIL_H_
#define ORVO_PLATFORM_LINUX_MODELS_FILE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/status.h"

namespace orvo::models {

// A short Chinese text for an errno value ("磁盘空间不足" for ENOSPC).
std::string errnoText(int err);

// The one conversion of errno values into a Status:
// "无法<action>：<path>（<errnoText>）".
Status fileError(const std::string& action, const std::string& path, int err);

// Writes all `size` bytes to `fd`, retrying partial writes and EINTR; a
// failure names `path`.
Status writeAll(int fd, const char* data, std::size_t size, const std::string& path);

// An exclusive flock on a lock file at a path, held until destruction.
//
// acquire() blocks until the lock is held on the file that the path names
// at that moment: a file unlinked or replaced by its previous holder is
// never locked, so a holder may delete its lock file (release(true)) and
// later processes still exclude each other.
class PathLock final {
 public:
  // Creates the file when missing. Blocks while another holder has it.
  static StatusOr<PathLock> acquire(const std::string& path);

  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  // The open file, for reading and writing while locked.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Unlinks the file (when `removeFile`) and releases the lock.
  void release(bool removeFile);

 private:
  PathLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Creates a folder and its missing parents (mode 0755).
Status makeDirs(const std::string& path);

// Writes `content` to a temporary file beside `path`, flushes it to disk
// and renames it over `path`, so readers see the old or the new content.
Status writeFileAtomically(const std::string& path, const std::string& content);

// Reads a whole file of at most `maxBytes` bytes; nullopt when it is
// missing, unreadable or larger.
std::optional<std::string> readSmallFile(const std::string& path,
                                         std::size_t maxBytes);

// Removes a file or a folder tree; missing paths are fine.
void removeTree(const std::string& path);

bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
// The size of a regular file, or nullopt.
std::optional<std::uint64_t> fileSize(const std::string& path);

// The SHA-256 of a file's content as 64 lower-case hex digits.
StatusOr<std::string> sha256OfFile(const std::string& path);

// Joins two path parts with one "/".
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_FILE_UTIL_H_
