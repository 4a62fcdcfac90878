#include "platform/linux/models/file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace orvo::models {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Fd final {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status writeAll(int fd, const char* data, std::size_t size,
                const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("写入文件", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}


std::string errnoText(int err) {
  switch (err) {
    case ENOSPC:
      return "磁盘空间不足";
    case EDQUOT:
      return "超出磁盘配额";
    case EFBIG:
      return "文件超出系统允许的大小";
    case EACCES:
    case EPERM:
      return "没有权限";
    case EROFS:
      return "文件系统只读";
    case ENOENT:
      return "文件或文件夹不存在";
    case ENOTDIR:
      return "路径中有一项不是文件夹";
    case EEXIST:
      return "文件已存在";
    case EIO:
      return "输入输出错误";
    case ENAMETOOLONG:
      return "路径过长";
    case EISDIR:
      return "路径是文件夹";
    case ENOMEM:
      return "内存不足";
    default:
      return std::string("系统错误 ") + std::to_string(err) + "：" +
             std::strerror(err);
  }
}

Status fileError(const std::string& action, const std::string& path, int err) {
  return Status::Error("无法" + action + "：" + path + "（" + errnoText(err) +
                       "）");
}

StatusOr<PathLock> PathLock::acquire(const std::string& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                 0644));
    if (fd.get() < 0) return fileError("打开锁文件", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fileError("锁定文件", path, errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fileError("锁定文件", path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return PathLock(fd.release(), path);
    }
    // The previous holder removed or replaced the file while we waited.
  }
}

PathLock::PathLock(PathLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release(false);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PathLock::~PathLock() { release(false); }

void PathLock::release(bool removeFile) {
  if (fd_ < 0) return;
  if (removeFile) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fileError("创建文件夹", path, ec.value());
  if (!isDirectory(path)) return fileError("创建文件夹", path, ENOTDIR);
  return Status::Ok();
}

Status writeFileAtomically(const std::string& path,
                           const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
  {
    Fd fd(::open(tmp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return fileError("写入文件", path, errno);
    Status written = writeAll(fd.get(), content.data(), content.size(), path);
    if (written.ok() && ::fsync(fd.get()) != 0) {
      written = fileError("写入文件", path, errno);
    }
    if (!written.ok()) {
      ::unlink(tmp.c_str());
      return written;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("写入文件", path, err);
  }
  return Status::Ok();
}

std::optional<std::string> readSmallFile(const std::string& path,
                                         std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
  return out;
}

void removeTree(const std::string& path) {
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

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

StatusOr<std::string> sha256OfFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fileError("读取文件", path, errno);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Status::Error("无法计算 SHA-256：" + path);
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("读取文件", path, errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(),
                         static_cast<std::size_t>(n)) != 1) {
      return Status::Error("无法计算 SHA-256：" + path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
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
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvo::models
