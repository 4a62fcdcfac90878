// Safe unpacking of downloaded model archives and gzip files with
// libarchive.
#ifndef ORVO_PLATFORM_LINUX_MODELS_UNPACK_H_
#define ORVO_PLATFORM_LINUX_MODELS_UNPACK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/status.h"

namespace orvo::models {

// The bytes an installation may still write while unpacking. Shared by
// every step of one installation, so that a decompression bomb stops as
// soon as the sum passes the limit, whichever file it is in.
class UnpackBudget final {
 public:
  explicit UnpackBudget(std::uint64_t limit) : limit_(limit) {}
  // False, and nothing taken, when `bytes` more would pass the limit.
  bool take(std::uint64_t bytes);
  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }
  // "模型解压后超过 <limit> 字节的上限"
  Status exceeded() const;

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

struct UnpackOptions {
  UnpackBudget* budget = nullptr;  // required
  const std::atomic<bool>* cancelled = nullptr;
  // Called after each block written, with the budget's bytes used.
  std::function<void(std::uint64_t used)> onProgress;
};

// Unpacks the archive (tar, optionally gzip/bzip2/xz-compressed, or zip)
// at `archivePath` into the existing folder `destDir`. Only regular files
// and folders are accepted: every link (symbolic or hard), device, FIFO or
// socket entry, absolute path or ".." component fails the whole unpack
// with "模型包含不安全的条目：<name>", before anything of that entry is
// written. Files are created 0644 and folders 0755, whatever the archive
// says. On failure `destDir` may hold some files; the caller removes it.
Status unpackArchive(const std::string& archivePath, const std::string& destDir,
                     const UnpackOptions& options);

// Decompresses the gzip stream made of `parts` read one after the other
// (one file in the common case) into a new file at `destPath`. Input that
// is not gzip fails.
Status gunzipFiles(const std::vector<std::string>& parts,
                   const std::string& destPath, const UnpackOptions& options);

// Joins `parts` in order into a new file at `destPath`.
Status concatenateFiles(const std::vector<std::string>& parts,
                        const std::string& destPath);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_UNPACK_H_
