/*
 * Turns downloaded model files into plain files on disk in three ways: unpacking a tar or zip
 * archive, decompressing one gzip stream, or joining parts byte for byte. The first two pull their
 * data through libarchive and share one copy loop, which checks for cancellation, charges the
 * budget, writes the block and reports progress, in that order. Joining reads the parts directly
 * and takes no options, so the budget counts decompressed bytes only. A finished output is closed
 * explicitly so that a late write error still fails the step; an early return leaves partial
 * output in place.
 */
#include "platform/linux/models/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/models/catalog.h"
#include "platform/linux/models/file_tree.h"
#include "posix/file_io.h"
#include "posix/posix_error.h"
#include "posix/unique_fd.h"

namespace orvo::models {
namespace {

using posix::fileError;

constexpr std::size_t kBlockSize = 1 << 16;

// Frees the reader on every return path. archive_read_free() also closes an archive that is still
// open, so whatever its callbacks use must still exist then.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveFree>;

// The one conversion of libarchive's failures into a Status.
Status archiveError(struct archive* a, const std::string& what) {
  // The text and the error number live in the archive object, so they are read and copied before
  // the reader is freed.
  const char* detail = archive_error_string(a);
  int err = archive_errno(a);
  std::string text = "模型文件无法解包：" + what;
  // libarchive's own text is preferred; the errno text stands in when there is none, and with
  // neither the message ends after `what`.
  if (detail != nullptr && *detail != '\0') {
    text += "（" + std::string(detail) + "）";
  } else if (err != 0) {
    text += "（" + posix::errnoText(err) + "）";
  }
  return Status::Error(text);
}

Status unsafe(const std::string& name) {
  return Status::Error("模型包含不安全的条目：" + name);
}

// O_NOFOLLOW refuses a symlink only as the last component of the path. O_TRUNC empties an existing
// file, so when an archive names the same file twice the later entry wins.
StatusOr<posix::UniqueFd> createFile(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fileError("创建文件", path, errno);
  return fd;
}

// Closes a file written to, reporting a failed close (a delayed write
// error) too.
Status closeWritten(posix::UniqueFd& fd, const std::string& path) {
  int err = fd.close();
  return err == 0 ? Status::Ok() : fileError("写入文件", path, err);
}

// Creates the folders of `relative` (a safe relative path) under `root`,
// the last one too when `includeLast`.
Status makeFolders(const std::string& root, const std::string& relative,
                   bool includeLast) {
  // For "a/b/c.bin" without `includeLast` this makes a, then a/b, and stops because no slash is
  // left. With it the whole path is a folder too, since substr(0, npos) yields all of it.
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string::npos && !includeLast) return Status::Ok();
    std::string dir = joinPath(root, relative.substr(0, slash));
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Saved at once, because isDirectory() may change errno.
      int err = errno;
      // A folder that is already there is fine, as several entries can share it. Something else
      // under that name is reported as ENOTDIR instead of EEXIST.
      if (err != EEXIST || !isDirectory(dir)) {
        return fileError("创建文件夹", dir, err == EEXIST ? ENOTDIR : err);
      }
    }
    if (slash == std::string::npos) return Status::Ok();
    pos = slash + 1;
  }
}

// Copies the current entry's data (or the raw stream's) into `fd`.
Status copyData(struct archive* a, int fd, const std::string& outPath,
                const std::string& name, const UnpackOptions& options) {
  std::unique_ptr<char[]> buffer(new char[kBlockSize]);
  for (;;) {
    // Checked once per block, so a cancelled unpack stops before it reads another 64 KiB.
    if (options.cancelled && options.cancelled->load()) {
      return Status::Error("安装已取消");
    }
    la_ssize_t n = archive_read_data(a, buffer.get(), kBlockSize);
    if (n < 0) return archiveError(a, name);
    if (n == 0) return Status::Ok();
    // Charged before the write, so a refused block never reaches the disk. With a limit of 100000,
    // a first full block of 65536 leaves 34464, and a second full block is refused whole.
    if (!options.budget->take(static_cast<std::uint64_t>(n))) {
      return options.budget->exceeded();
    }
    if (int err = posix::writeAll(fd, std::string_view(buffer.get(),
                                                        static_cast<std::size_t>(n)))) {
      return fileError("写入文件", outPath, err);
    }
    if (options.onProgress) options.onProgress(options.budget->used());
  }
}

// The entry's name as a safe relative path ("" for the root itself), or
// nullopt when it is unsafe.
std::optional<std::string> entryPath(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string name = raw;
  // Must come before the trimming below: "/" would otherwise shrink to an empty name and pass for
  // the root.
  if (name.empty() || name.front() == '/') return std::nullopt;
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // "." and "./" end up here as the root, while "./a/b/" has become "a/b" and goes on to the path
  // check.
  if (name.empty() || name == ".") return std::string();
  if (!isSafeRelativePath(name)) return std::nullopt;
  return name;
}

// Reads files one after the other as one stream, for libarchive.
class ChainedFiles final {
 public:
  // Keeps a reference to the caller's list, which must outlive this object. libarchive holds a
  // plain pointer to the object, so it must also stay in place while the reader exists.
  explicit ChainedFiles(const std::vector<std::string>& paths)
      : paths_(paths), buffer_(new char[kBlockSize]) {}
  ChainedFiles(const ChainedFiles&) = delete;
  ChainedFiles& operator=(const ChainedFiles&) = delete;

  // A static function fits libarchive's C callback type; `self` is the pointer given to
  // archive_read_open().
  static la_ssize_t read(struct archive* a, void* self, const void** block) {
    return static_cast<ChainedFiles*>(self)->next(a, block);
  }

 private:
  la_ssize_t next(struct archive* a, const void** block) {
    for (;;) {
      if (!fd_.valid()) {
        // Returning 0 ends the whole stream for libarchive, so it happens only after the last
        // file, or at once for an empty list.
        if (index_ >= paths_.size()) return 0;
        fd_.reset(::open(paths_[index_].c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.valid()) {
          archive_set_error(a, errno, "%s", paths_[index_].c_str());
          return -1;
        }
      }
      ssize_t n = ::read(fd_.get(), buffer_.get(), kBlockSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        archive_set_error(a, errno, "%s", paths_[index_].c_str());
        return -1;
      }
      if (n > 0) {
        *block = buffer_.get();
        // The block still belongs to this object and is overwritten by the next call, which is as
        // long as libarchive needs it.
        return n;
      }
      // The end of one file moves on to the next within the same call, so an empty part is not
      // mistaken for the end of the stream.
      fd_.reset();
      ++index_;
    }
  }

  const std::vector<std::string>& paths_;
  std::unique_ptr<char[]> buffer_;
  std::size_t index_ = 0;
  posix::UniqueFd fd_;
};

}  // namespace

bool UnpackBudget::take(std::uint64_t bytes) {
  // Comparing with the remainder avoids the overflow that `used_ + bytes` could have. The
  // subtraction cannot wrap, because used_ never passes limit_.
  if (bytes > limit_ - used_) return false;
  used_ += bytes;
  return true;
}

Status UnpackBudget::exceeded() const {
  return Status::Error("模型解压后超过 " + std::to_string(limit_) +
                       " 字节的上限，已停止解压");
}

Status unpackArchive(const std::string& archivePath, const std::string& destDir,
                     const UnpackOptions& options) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return Status::Error("模型文件无法解包：内存不足");
  struct archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, archivePath.c_str(), kBlockSize) !=
      ARCHIVE_OK) {
    return archiveError(a, archivePath);
  }
  int entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only worse results end the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a, archivePath);
    ++entries;
    const char* rawName = archive_entry_pathname(entry);
    std::string shown = rawName ? rawName : "(无名条目)";
    std::optional<std::string> name = entryPath(rawName);
    if (!name) return unsafe(shown);
    mode_t type = archive_entry_filetype(entry);
    // The type alone is not enough: a hard link can be presented as a regular file with a link
    // target set.
    if (archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return unsafe(shown);
    }
    // A folder entry for the root stands for `destDir`, which already exists; a file cannot take
    // that name.
    if (name->empty()) {
      if (type == AE_IFDIR) continue;
      return unsafe(shown);
    }
    if (type == AE_IFDIR) {
      Status made = makeFolders(destDir, *name, true);
      if (!made.ok()) return made;
      continue;
    }
    // Archives need not list a folder before the files in it, so the parents are made here as
    // well.
    Status made = makeFolders(destDir, *name, false);
    if (!made.ok()) return made;
    std::string outPath = joinPath(destDir, *name);
    StatusOr<posix::UniqueFd> out = createFile(outPath);
    if (!out.ok()) return out.status();
    Status copied = copyData(a, out.value().get(), outPath, shown, options);
    if (!copied.ok()) return copied;
    Status closed = closeWritten(out.value(), outPath);
    if (!closed.ok()) return closed;
  }
  if (entries == 0) {
    return Status::Error("模型文件无法解包：压缩包是空的：" + archivePath);
  }
  return Status::Ok();
}

Status gunzipFiles(const std::vector<std::string>& parts,
                   const std::string& destPath, const UnpackOptions& options) {
  // Declared before the reader so that it outlives it.
  ChainedFiles input(parts);
  ArchiveReader reader(archive_read_new());
  if (!reader) return Status::Error("模型文件无法解包：内存不足");
  struct archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  // The raw format presents the decompressed stream as a single entry, so one header read is
  // enough.
  archive_read_support_format_raw(a);
  // Without a slash, rfind() gives npos and npos + 1 wraps to 0, which keeps the whole name: both
  // "m/g.bin" and "g.bin" are shown as "g.bin.gz" for their last part.
  std::string shown = destPath.substr(destPath.rfind('/') + 1) + ".gz";
  if (archive_read_open(a, &input, nullptr, &ChainedFiles::read, nullptr) !=
      ARCHIVE_OK) {
    return archiveError(a, shown);
  }
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a, shown);
  // The raw format accepts any bytes, so plain input would be copied unchanged without this test.
  // libarchive counts its own pass-through layer, which makes the count 1 for plain input and at
  // least 2 for gzip.
  if (archive_filter_count(a) < 2 ||
      archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return Status::Error("模型文件无法解包：" + shown + " 不是 gzip 格式");
  }
  // Opened only after the format test, so input that is not gzip does not truncate an existing
  // file.
  StatusOr<posix::UniqueFd> out = createFile(destPath);
  if (!out.ok()) return out.status();
  Status copied = copyData(a, out.value().get(), destPath, shown, options);
  if (!copied.ok()) return copied;
  return closeWritten(out.value(), destPath);
}

Status concatenateFiles(const std::vector<std::string>& parts,
                        const std::string& destPath) {
  // This truncates the destination before any part is read, so `destPath` must not be one of the
  // parts. An empty list leaves an empty file.
  StatusOr<posix::UniqueFd> out = createFile(destPath);
  if (!out.ok()) return out.status();
  std::unique_ptr<char[]> buffer(new char[kBlockSize]);
  for (const std::string& part : parts) {
    posix::UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fileError("读取文件", part, errno);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.get(), kBlockSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("读取文件", part, errno);
      }
      if (n == 0) break;
      if (int err = posix::writeAll(
              out.value().get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
        return fileError("写入文件", destPath, err);
      }
    }
  }
  return closeWritten(out.value(), destPath);
}

}  // namespace orvo::models
