// libvosk, loaded with dlopen on the first analysis that needs it (never by
// `check`), its logging silenced, and RAII owners of its handles.
#ifndef ORVO_PLATFORM_LINUX_VOSK_VOSK_LIBRARY_H_
#define ORVO_PLATFORM_LINUX_VOSK_VOSK_LIBRARY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"
#include "platform/linux/vosk/vosk_api.h"

namespace orvo::vosk {

// The start of every description of a failure to load a model or the
// library.
inline constexpr std::string_view kVoskLoadFailed = "无法加载语音识别模型：";

// The entry points of a loaded library.
struct VoskLibrary {
  VoskSetLogLevelFn setLogLevel = nullptr;
  VoskModelNewFn modelNew = nullptr;
  VoskModelFreeFn modelFree = nullptr;
  VoskRecognizerNewFn recognizerNew = nullptr;
  VoskRecognizerSetWordsFn recognizerSetWords = nullptr;
  VoskRecognizerAcceptWaveformSFn acceptWaveformS = nullptr;
  VoskRecognizerResultFn result = nullptr;
  VoskRecognizerResultFn finalResult = nullptr;
  VoskRecognizerResetFn reset = nullptr;
  VoskRecognizerFreeFn recognizerFree = nullptr;
};

// Where the library is looked for by the running executable:
// voskLibraryCandidates() of its real folder (required_files.h), or only
// the setup folder when that folder cannot be read.
std::vector<std::string> defaultVoskLibraryPaths();

// The library from the first of `paths` that opens and has every entry
// point. The first successful load is kept for the process (opened with
// RTLD_NOW | RTLD_LOCAL, never closed) and later calls return it whatever
// `paths` say; a failure is not kept, so a later call may try again.
// Before anything else, std::cerr (where the library writes its warnings
// and errors) is given a buffer that writes nothing and keeps each
// thread's last line, the library's log level is set to -1, OpenFst's
// errors are made non-fatal, and Kaldi is told to start no threads. A failure's
// description says what is wrong (about the first candidate that exists,
// else the first candidate), without kVoskLoadFailed and the locale, which
// callers put before it.
// Thread-safe.
StatusOr<const VoskLibrary*> loadVoskLibrary(const std::vector<std::string>& paths);

// The last line the library wrote on this thread since
// clearVoskLibraryError() (its last error or warning); empty when none.
std::string lastVoskLibraryError();
void clearVoskLibraryError();

struct ModelDeleter {
  const VoskLibrary* library = nullptr;
  void operator()(VoskModel* model) const { library->modelFree(model); }
};
using ModelPtr = std::unique_ptr<VoskModel, ModelDeleter>;

struct RecognizerDeleter {
  const VoskLibrary* library = nullptr;
  void operator()(VoskRecognizer* recognizer) const {
    library->recognizerFree(recognizer);
  }
};
using RecognizerPtr = std::unique_ptr<VoskRecognizer, RecognizerDeleter>;

}  // namespace orvo::vosk

#endif  // ORVO_PLATFORM_LINUX_VOSK_VOSK_LIBRARY_H_
