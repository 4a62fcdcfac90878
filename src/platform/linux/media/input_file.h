// The bytes of one media input, as the FFmpeg backend reads them.
//
// FFmpeg never opens the input itself: it reads through a custom I/O
// context over an InputFile, so a path is never taken for a URL and a
// container can never make the demuxer open other files.
//
// Abstract so that tests and fuzzers can feed bytes from memory or inject
// read errors.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_INPUT_FILE_H_
#define ORVO_PLATFORM_LINUX_MEDIA_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/status.h"

namespace orvo::media {

// Random-access reading. Thread-safety: readAt() and size() may be called
// from several threads at once; the object keeps no read position.
class InputFile {
 public:
  virtual ~InputFile() = default;

  // Reads up to `size` bytes starting at `offset` into `buf`. Returns the
  // number of bytes read, 0 at or after the end, or a negated errno value
  // for a read error.
  // REQUIRES: offset >= 0, size >= 0
  virtual std::int64_t readAt(std::int64_t offset, std::uint8_t* buf,
                              std::size_t size) = 0;

  // The current size in bytes, or a negated errno value.
  virtual std::int64_t size() = 0;
};

// Opens `path` as a plain local file for reading, following symbolic links.
// Fails at once, without blocking, when the path does not name a regular
// file (a directory, FIFO, socket or device) or cannot be opened; the
// description says why.
StatusOr<std::shared_ptr<InputFile>> openLocalFile(const std::string& path);

// An input holding `bytes`.
std::shared_ptr<InputFile> makeMemoryInputFile(std::string bytes);

}  // namespace orvo::media

#endif  // ORVO_PLATFORM_LINUX_MEDIA_INPUT_FILE_H_
