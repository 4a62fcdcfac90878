/*
 * Path-based file operations built on std::filesystem and POSIX calls. Those that return a Status
 * turn an errno value into text with fileError(), while removal and the type queries give no
 * reason for a failure.
 */
#include "platform/linux/models/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "posix/file_io.h"
#include "posix/posix_error.h"
#include "posix/unique_fd.h"

namespace orvo::models {

using posix::fileError;

Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fileError("创建文件夹", path, ec.value());
  // Confirms that the path now leads to a directory, since anything else there would make later
  // file creation fail.
  if (!isDirectory(path)) return fileError("创建文件夹", path, ENOTDIR);
  return Status::Ok();
}

Status writeFileAtomically(const std::string& path,
                           const std::string& content) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers apart, as in "a.json.tmp-120-0". Staying in the
  // same folder keeps the rename within one file system.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  {
    // O_EXCL refuses an existing name, so a failed open leaves nothing of ours to remove.
    posix::UniqueFd fd(::open(tmp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fileError("写入文件", path, errno);
    int err = posix::writeAll(fd.get(), content);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      return fileError("写入文件", path, err);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink() may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("写入文件", path, err);
  }
  return Status::Ok();
}

// Best effort: the error code is dropped, so a caller that needs the path gone must check. A
// symbolic link is removed itself, not its target.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool isRegularFile(const std::string& path) {
  // stat() follows symbolic links, so a link to a regular file counts; a missing or inaccessible
  // path gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvo::models
