// The model store's lock files: an advisory lock (flock) on a path.
#ifndef ORVO_PLATFORM_LINUX_MODELS_PATH_LOCK_H_
#define ORVO_PLATFORM_LINUX_MODELS_PATH_LOCK_H_

#include <string>
#include <utility>

#include "engine/status.h"
#include "posix/unique_fd.h"

namespace orvo::models {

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

  // Moving keeps the lock; assigning releases the lock held before.
  PathLock(PathLock&& other) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept = default;

  // The open file, for reading and writing while locked.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Unlinks the file (when `removeFile`) and releases the lock.
  void release(bool removeFile);

 private:
  PathLock(posix::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // Closing the file releases the lock.
  posix::UniqueFd fd_;
  std::string path_;
};

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_PATH_LOCK_H_
