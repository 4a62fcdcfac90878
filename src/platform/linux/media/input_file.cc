/*
 * Supplies media bytes from two interchangeable sources, a file descriptor and a string held in
 * memory, both read by absolute offset so that callers share no position. Opening a path runs in a
 * fixed order: test the path, open it, test the descriptor, then restore blocking mode before the
 * file is handed out. A failure at any of these steps ends in a kCannotRead status.
 */
#include "platform/linux/media/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/linux/media/ffmpeg_error.h"
#include "posix/unique_fd.h"

extern "C" {
#include <libavutil/error.h>
}

namespace orvo::media {
namespace {

class LocalFile final : public InputFile {
 public:
  explicit LocalFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  std::int64_t readAt(std::int64_t offset, std::uint8_t* buf,
                      std::size_t size) override {
    for (;;) {
      // The count may be smaller than `size` and is passed on as it is, so a caller must not take
      // a short read for the end; only 0 means that for a non-empty request.
      const ssize_t n = ::pread(fd_.get(), buf, size, offset);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

  std::int64_t size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return -errno;
    return st.st_size;
  }

 private:
  const posix::UniqueFd fd_;
};

class MemoryFile final : public InputFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}

  std::int64_t readAt(std::int64_t offset, std::uint8_t* buf,
                      std::size_t size) override {
    // The cast is reached only for offsets that are not negative. With 10 bytes held, offset 8 and
    // size 5 give 2 bytes, and offset 10 gives 0.
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= bytes_.size()) return 0;
    const std::size_t start = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(size, bytes_.size() - start);
    std::copy_n(bytes_.data() + start, n, buf);
    return static_cast<std::int64_t>(n);
  }

  std::int64_t size() override {
    return static_cast<std::int64_t>(bytes_.size());
  }

 private:
  const std::string bytes_;
};

std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "目录";
  if (S_ISFIFO(mode)) return "命名管道";
  if (S_ISSOCK(mode)) return "套接字";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备文件";
  return "特殊文件";
}

Status notRegularFile(mode_t mode) {
  std::string detail = "不是普通文件，而是";
  detail += fileKind(mode);
  return mediaFailure(kCannotRead, detail);
}

}  // namespace

StatusOr<std::shared_ptr<InputFile>> openLocalFile(const std::string& path) {
  // Refuse anything but a regular file before opening it, so that opening
  // has no side effects on devices; fstat() below repeats the test on what
  // was actually opened.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ffmpegError(kCannotRead, AVERROR(errno));
  if (!S_ISREG(st.st_mode)) return notRegularFile(st.st_mode);

  // O_NONBLOCK: should the path have been replaced by a FIFO in between,
  // the open still returns at once.
  posix::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!opened.valid()) return ffmpegError(kCannotRead, AVERROR(errno));
  // Kept because the move below empties `opened`; `file` owns the descriptor from then on, through
  // every later return.
  const int fd = opened.get();
  auto file = std::make_shared<LocalFile>(std::move(opened));
  if (::fstat(fd, &st) != 0) return ffmpegError(kCannotRead, AVERROR(errno));
  if (!S_ISREG(st.st_mode)) return notRegularFile(st.st_mode);
  // Clears only O_NONBLOCK, which was needed for the open alone, and keeps the other status flags.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return ffmpegError(kCannotRead, AVERROR(errno));
  }
  return std::shared_ptr<InputFile>(std::move(file));
}

std::shared_ptr<InputFile> makeMemoryInputFile(std::string bytes) {
  return std::make_shared<MemoryFile>(std::move(bytes));
}

}  // namespace orvo::media
