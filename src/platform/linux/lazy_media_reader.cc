/*
 * Forwards media calls to a reader created by a shared library. Both calls go through loaded(),
 * which has load() settle the candidate paths and hand them to tryModule() in turn until one
 * yields a reader. The outcome stays in two members: reader_ on success, loadFailure_ otherwise,
 * and a null reader_ tells the callers which one holds.
 */
#include "platform/linux/lazy_media_reader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/linux/media/media_module.h"
#include "platform/linux/required_files.h"

namespace orvo {
namespace {

// Makes `*reader` from the module at `path`; a failure says why the path
// is no usable module. The handle of a module that opened stays open even
// when it is unusable: the module may have started threads or registered
// callbacks, and nothing it did is undone.
Status tryModule(const std::string& path, std::unique_ptr<MediaReader>* reader) {
  // RTLD_NOW resolves every function here, so a missing dependency fails this candidate instead of
  // a later call in mid-decoding.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable: dlerror() clears its message, so a second call would give null.
    const char* error = dlerror();
    return Status::Error(error != nullptr ? error : path + ": dlopen failed");
  }
  auto abiVersion = reinterpret_cast<media::MediaModuleAbiVersionFn>(
      dlsym(handle, media::kMediaModuleAbiVersionSymbol));
  auto create = reinterpret_cast<media::MediaModuleCreateFn>(
      dlsym(handle, media::kMediaModuleCreateSymbol));
  if (abiVersion == nullptr || create == nullptr) {
    return Status::Error(path + ": not an audio decoding module (no " +
                         (abiVersion == nullptr ? media::kMediaModuleAbiVersionSymbol
                                                : media::kMediaModuleCreateSymbol) +
                         ")");
  }
  // The version is checked before create() runs, because the object create() returns is only
  // usable if both sides agree on its layout.
  const int version = abiVersion();
  if (version != media::kMediaModuleAbiVersion) {
    return Status::Error(path + ": module ABI version " + std::to_string(version) +
                         ", expected " + std::to_string(media::kMediaModuleAbiVersion));
  }
  reader->reset(create());
  if (*reader == nullptr) return Status::Error(path + ": the module made no reader");
  return Status::Ok();
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Status loadFailure(std::string_view detail) {
  std::string description(kMediaModuleLoadFailed);
  description += detail;
  return Status::Error(std::move(description));
}

}  // namespace

std::vector<std::string> LazyMediaReader::modulePathsFor(const std::string& executable) {
  return privateFileCandidates(std::filesystem::path(executable).parent_path().string(),
                               kMediaModuleFile);
}

LazyMediaReader::LazyMediaReader() = default;

LazyMediaReader::LazyMediaReader(std::vector<std::string> modulePaths)
    : modulePaths_(std::move(modulePaths)) {}

LazyMediaReader::~LazyMediaReader() = default;

std::optional<double> LazyMediaReader::containerDuration(const std::string& path) {
  MediaReader* reader = loaded();
  if (reader == nullptr) return std::nullopt;
  return reader->containerDuration(path);
}

StatusOr<std::unique_ptr<AudioFile>> LazyMediaReader::openAudioFile(const std::string& path) {
  MediaReader* reader = loaded();
  if (reader == nullptr) return loadFailure_;
  return reader->openAudioFile(path);
}

MediaReader* LazyMediaReader::loaded() {
  // Concurrent first callers block until load() returns; afterwards neither member is written
  // again, so both are read without a lock.
  std::call_once(loadOnce_, [this] { load(); });
  return reader_.get();
}

void LazyMediaReader::load() {
  // An empty list passed to the constructor is not nullopt: it fails below rather than falling
  // back to the executable's folder.
  if (!modulePaths_.has_value()) {
    const std::optional<std::string> binDir = executableDir();
    if (!binDir) {
      loadFailure_ = loadFailure("/proc/self/exe cannot be read");
      return;
    }
    modulePaths_ = privateFileCandidates(*binDir, kMediaModuleFile);
  }
  if (modulePaths_->empty()) {
    loadFailure_ = loadFailure("no path to look for the module at");
    return;
  }
  std::string firstError, firstExistingError;
  for (const std::string& path : *modulePaths_) {
    const Status tried = tryModule(path, &reader_);
    if (tried.ok()) return;
    if (firstError.empty()) firstError = tried.description();
    if (firstExistingError.empty() && exists(path)) firstExistingError = tried.description();
  }
  // With a first path that is absent and a second that exists but has the wrong ABI version, the
  // second's error is reported, as it says more than "no such file".
  loadFailure_ = loadFailure(firstExistingError.empty() ? firstError : firstExistingError);
}

}  // namespace orvo
