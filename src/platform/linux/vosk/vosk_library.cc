#include "platform/linux/vosk/vosk_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace orvo::vosk {
namespace {

constexpr char kLibraryFile[] = "libvosk.so";
constexpr char kPrivateLibDir[] = "lib/orvo-speech-transcriber";
constexpr char kSetupLibDir[] = "/usr/local/lib/orvo-speech-transcriber";

thread_local std::string tLastError;

extern "C" void silentKaldiLog(const KaldiLogMessageEnvelope* envelope,
                               const char* message) {
  if (envelope == nullptr || envelope->severity >= 0) return;
  tLastError = message != nullptr ? message : "";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <typename Fn>
bool bind(void* handle, const char* name, Fn* fn, std::string* missing) {
  *fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (*fn == nullptr && missing->empty()) *missing = name;
  return *fn != nullptr;
}

// Why `path` is no usable library, or an empty text when `*library` was
// filled from it. A handle that opened stays open even when unusable.
std::string tryLibrary(const std::string& path, VoskLibrary* library) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return error != nullptr ? error : path + ": dlopen failed";
  }
  VoskLibrary lib;
  std::string missing;
  bind(handle, "vosk_set_log_level", &lib.setLogLevel, &missing);
  bind(handle, "vosk_model_new", &lib.modelNew, &missing);
  bind(handle, "vosk_model_free", &lib.modelFree, &missing);
  bind(handle, "vosk_recognizer_new", &lib.recognizerNew, &missing);
  bind(handle, "vosk_recognizer_set_words", &lib.recognizerSetWords, &missing);
  bind(handle, "vosk_recognizer_accept_waveform_s", &lib.acceptWaveformS, &missing);
  bind(handle, "vosk_recognizer_result", &lib.result, &missing);
  bind(handle, "vosk_recognizer_final_result", &lib.finalResult, &missing);
  bind(handle, "vosk_recognizer_reset", &lib.reset, &missing);
  bind(handle, "vosk_recognizer_free", &lib.recognizerFree, &missing);
  if (!missing.empty()) return path + ": not a usable libvosk (no " + missing + ")";
  // Silence before any other call: the model loader logs as it reads.
  lib.setLogLevel(-1);
  if (auto setHandler = reinterpret_cast<KaldiSetLogHandlerFn>(
          dlsym(handle, kKaldiSetLogHandlerSymbol))) {
    setHandler(silentKaldiLog);
  }
  *library = lib;
  return {};
}

std::mutex gMu;
VoskLibrary gLibrary;
bool gLoaded = false;

}  // namespace

std::vector<std::string> voskLibraryPaths(const std::string& executable) {
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  return {
      (dir / kLibraryFile).string(),
      (dir / ".." / kPrivateLibDir / kLibraryFile).lexically_normal().string(),
      (std::filesystem::path(kSetupLibDir) / kLibraryFile).string(),
  };
}

std::vector<std::string> defaultVoskLibraryPaths() {
  std::string executable(PATH_MAX + 1, '\0');
  const ssize_t size = ::readlink("/proc/self/exe", executable.data(), executable.size());
  if (size < 0 || static_cast<std::size_t>(size) >= executable.size()) {
    // Without our own path only the setup folder is left.
    return {std::string(kSetupLibDir) + "/" + kLibraryFile};
  }
  executable.resize(static_cast<std::size_t>(size));
  return voskLibraryPaths(executable);
}

StatusOr<const VoskLibrary*> loadVoskLibrary(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(gMu);
  if (gLoaded) return &gLibrary;
  if (paths.empty()) {
    return Status::Error("找不到 libvosk.so（没有可查找的路径）");
  }
  std::string firstError, firstExistingError;
  for (const std::string& path : paths) {
    const std::string error = tryLibrary(path, &gLibrary);
    if (error.empty()) {
      gLoaded = true;
      return &gLibrary;
    }
    if (firstError.empty()) firstError = error;
    if (firstExistingError.empty() && exists(path)) firstExistingError = error;
  }
  if (firstExistingError.empty()) {
    return Status::Error("找不到 libvosk.so（" + firstError + "）");
  }
  return Status::Error("libvosk.so 无法加载（" + firstExistingError + "）");
}

std::string lastVoskLibraryError() { return tLastError; }
void clearVoskLibraryError() { tLastError.clear(); }

}  // namespace orvo::vosk
