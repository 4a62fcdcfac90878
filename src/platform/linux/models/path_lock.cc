/*
 * Opens and locks a file, then confirms that its path still leads to that same file, starting over
 * from the open when it does not.
 */
#include "platform/linux/models/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "posix/posix_error.h"

namespace orvo::models {

using posix::fileError;

StatusOr<PathLock> PathLock::acquire(const std::string& path) {
  for (;;) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              0644));
    if (!fd.valid()) return fileError("打开锁文件", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fileError("锁定文件", path, errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fileError("锁定文件", path, errno);
    // The lock belongs to the opened inode, so holding one that was unlinked would not exclude a
    // process that opens the path afresh.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return PathLock(std::move(fd), path);
    }
    // The previous holder removed or replaced the file while we waited.
  }
}

void PathLock::release(bool removeFile) {
  if (!fd_.valid()) return;
  // Unlinking comes before the close: once the lock is gone, another process could already hold it
  // on this very file.
  if (removeFile) ::unlink(path_.c_str());
  fd_.reset();
}

}  // namespace orvo::models
