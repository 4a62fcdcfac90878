#include "platform/linux/vosk/vosk_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <mutex>
#include <optional>

#include "platform/linux/required_files.h"

namespace orvo::vosk {
namespace {

// What the library wrote on this thread: the line being written and the
// last complete one.
thread_local std::string tLine;
thread_local std::string tLastError;

// The buffer of std::cerr once the library is loaded. Kaldi, OpenFst and
// the library itself report warnings and errors there (the library
// installs its own Kaldi log handler, which writes to std::cerr); nothing
// reaches standard error, and each thread keeps the last line it wrote, for
// the error the caller reports. No state is shared between threads.
class CapturingBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) put(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  static void put(char c) {
    if (c == '\n') {
      if (!tLine.empty()) tLastError = tLine;
      tLine.clear();
    } else if (tLine.size() < 1000) {
      tLine += c;
    }
  }
};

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

// How the library is opened. It carries its own optimised BLAS, whose
// functions have the standard names; the process already has the
// reference BLAS that PocketSphinx links, and without RTLD_DEEPBIND the
// library's matrix products would bind to that one and decode about three
// times slower. The sanitizers' runtimes refuse RTLD_DEEPBIND (it would
// take the library's allocations past their interceptors), so their
// builds bind the usual way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// Why `path` is no usable library, or an empty text when `*library` was
// filled from it. A handle that opened stays open even when unusable.
std::string tryLibrary(const std::string& path, VoskLibrary* library) {
  void* handle = dlopen(path.c_str(), kOpenFlags);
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
  // Before any other call: the model loader writes as it reads.
  static CapturingBuffer capture;
  std::cerr.rdbuf(&capture);
  lib.setLogLevel(-1);
  if (auto* fatal = static_cast<bool*>(dlsym(handle, kFstErrorFatalSymbol))) *fatal = false;
  // The library runs in a process forked from a threaded one, under the
  // caller's resource limits: it starts no threads of its own (Kaldi's
  // default of 8 threads for loading a model waited forever where they
  // could not be created).
  if (auto* threads = static_cast<std::int32_t*>(dlsym(handle, kKaldiNumThreadsSymbol))) {
    *threads = 0;
  }
  *library = lib;
  return {};
}

std::mutex gMu;
VoskLibrary gLibrary;
bool gLoaded = false;

}  // namespace

std::vector<std::string> defaultVoskLibraryPaths() {
  const std::optional<std::string> binDir = executableDir();
  if (!binDir) {
    // Without our own path only the setup folder is left.
    return {(std::filesystem::path(kVoskSetupLibraryDir) / kVoskLibraryFile).string()};
  }
  return voskLibraryCandidates(*binDir);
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

std::string lastVoskLibraryError() {
  std::string line = tLine.empty() ? tLastError : tLine;
  // "ERROR (VoskAPI:Read():kaldi-matrix.cc:1620) Failed to read..." and
  // OpenFst's "ERROR: ConstFst::Read: ...": the message without the header.
  for (std::string_view head : {"ERROR (", "WARNING (", "ASSERTION_FAILED ("}) {
    if (line.starts_with(head)) {
      const std::size_t end = line.find(") ");
      if (end != std::string::npos) line.erase(0, end + 2);
      return line;
    }
  }
  for (std::string_view head : {"ERROR: ", "WARNING: "}) {
    if (line.starts_with(head)) line.erase(0, head.size());
  }
  return line;
}
void clearVoskLibraryError() {
  tLine.clear();
  tLastError.clear();
}

}  // namespace orvo::vosk
