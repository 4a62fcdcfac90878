/*
 * File helpers for a store shared between processes: path locks, folder creation, replacement of
 * whole files, removal, type queries and SHA-256. PathLock pairs flock() with a check that the
 * path still names the locked file, which is what allows a holder to delete the lock file on
 * release. The other functions take no lock themselves, so callers that need exclusion must hold a
 * PathLock around them.
 */
#include "platform/linux/models/file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "posix/file_io.h"
#include "posix/posix_error.h"

namespace orvo::models {
namespace {

using posix::fileError;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Each round opens the path, waits for the lock and compares identities. The lock belongs to this
// open of the file, so a second acquire() of the same path blocks even within one process, and a
// thread that already holds it would wait for itself.
StatusOr<PathLock> PathLock::acquire(const std::string& path) {
  for (;;) {
    // Opened without O_TRUNC, because the file may hold data of the current holder. O_NOFOLLOW
    // refuses a symbolic link as the last path component.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              0644));
    if (!fd.valid()) return fileError("打开锁文件", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      // A signal only interrupts the wait, so it is resumed; other errors end the attempt.
      if (errno != EINTR) return fileError("锁定文件", path, errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fileError("锁定文件", path, errno);
    // Device and inode together identify a file. Suppose we wait on inode 10, its holder unlinks
    // it, and another process creates the path anew as inode 11: our lock on 10 would exclude
    // nobody. The mismatch, or a missing path, drops this descriptor with its lock and starts
    // again.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return PathLock(std::move(fd), path);
    }
    // The previous holder removed or replaced the file while we waited.
  }
}

void PathLock::release(bool removeFile) {
  if (!fd_.valid()) return;
  // Unlinked while the lock is still held. After unlocking, another process could already have
  // locked this very file, and removing it then would let a third one lock a new file beside it.
  if (removeFile) ::unlink(path_.c_str());
  fd_.reset();
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A folder that already exists is no error, so repeated calls succeed.
  if (ec) return fileError("创建文件夹", path, ec.value());
  if (!isDirectory(path)) return fileError("创建文件夹", path, ENOTDIR);
  return Status::Ok();
}

Status writeFileAtomically(const std::string& path,
                           const std::string& content) {
  // Shared by all threads of the process; the atomic increment gives each call its own number, and
  // the process id separates processes.
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  {
    posix::UniqueFd fd(::open(tmp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fileError("写入文件", path, errno);
    int err = posix::writeAll(fd.get(), content);
    // Flushed before the rename, so the final name is not given to content that has yet to reach
    // the disk.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      return fileError("写入文件", path, err);
    }
  }
  // Replaces an existing file in one step. The descriptor's scope has ended by now, so the
  // temporary file is already closed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("写入文件", path, err);
  }
  return Status::Ok();
}

void removeTree(const std::string& path) {
  // Passing an error code keeps remove_all() from throwing on file-system errors; the result is
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

StatusOr<std::string> sha256OfFile(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fileError("读取文件", path, errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Status::Error("无法计算 SHA-256：" + path);
  }
  // 64 KiB per read, on the heap rather than the stack.
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("读取文件", path, errno);
    }
    // End of file; an empty file gets here at once and yields the digest of no data.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(),
                         static_cast<std::size_t>(n)) != 1) {
      return Status::Error("无法计算 SHA-256：" + path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising sets `length` to the digest's real size, since the array is sized for the largest
  // digest OpenSSL supports.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return Status::Error("无法计算 SHA-256：" + path);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty folder adds no slash, which would turn a relative name into an absolute path.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvo::models
