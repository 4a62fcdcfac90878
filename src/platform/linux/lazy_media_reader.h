// The media reader of the product binary: the FFmpeg reader, loaded from
// its module (platform/linux/media/media_module.h) on first use.
//
// Nothing is loaded until the first call of containerDuration or
// openAudioFile; the module is then opened once for the process (with
// RTLD_NOW | RTLD_LOCAL) and never closed, so everything it made stays
// valid. The candidate paths are tried in order and the first module that
// opens, has both entry points and the matching ABI version is used.
//
// When no candidate loads, the reader stays without a module for the rest
// of the process: containerDuration gives nullopt and openAudioFile fails
// with "无法加载音频解码模块：" followed by why (dlerror's text, or our own),
// reporting the first candidate that exists, else the first candidate.
//
// Thread-safety: loading is safe from any number of threads at once; after
// it, the loaded reader's own rules apply (one thread at a time).
#ifndef ORVO_PLATFORM_LINUX_LAZY_MEDIA_READER_H_
#define ORVO_PLATFORM_LINUX_LAZY_MEDIA_READER_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media.h"
#include "engine/status.h"

namespace orvo {

// The start of every description of a failure to load the module.
inline constexpr std::string_view kMediaModuleLoadFailed = "无法加载音频解码模块：";

class LazyMediaReader final : public MediaReader {
 public:
  // The module's paths for the executable at `executable` (an absolute
  // path): privateFileCandidates (required_files.h) of its folder, so
  // beside it (the build tree), then in the private library folder of the
  // install prefix (<dir>/../lib/...).
  static std::vector<std::string> modulePathsFor(const std::string& executable);

  // Looks for the module where privateFileCandidates says for the folder of
  // the running executable, symlinks resolved; never in the working
  // directory, on PATH or where the environment says.
  LazyMediaReader();
  // Looks for the module at `modulePaths` only, in order.
  explicit LazyMediaReader(std::vector<std::string> modulePaths);
  ~LazyMediaReader() override;

  LazyMediaReader(const LazyMediaReader&) = delete;
  LazyMediaReader& operator=(const LazyMediaReader&) = delete;

  std::optional<double> containerDuration(const std::string& path) override;
  StatusOr<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override;

 private:
  // The loaded reader, or null with loadFailure_ set; loads on first call.
  MediaReader* loaded();
  void load();

  // nullopt: from /proc/self/exe, read when loading.
  std::optional<std::vector<std::string>> modulePaths_;
  std::once_flag loadOnce_;
  std::unique_ptr<MediaReader> reader_;
  Status loadFailure_;
};

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LAZY_MEDIA_READER_H_
