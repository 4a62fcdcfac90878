// The part of libvosk's C API that the recogniser calls, declared here (the
// runtime ships no header) as the types of the pointers that dlsym gives.
// The library is loaded on first use only (vosk_library.h), so nothing
// links against it.
#ifndef ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_
#define ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_

extern "C" {

typedef struct VoskModel VoskModel;
typedef struct VoskRecognizer VoskRecognizer;

// -1: no informational messages (warnings and errors still go to the log
// handler, see KaldiLogHandler).
typedef void (*VoskSetLogLevelFn)(int log_level);
// NULL on failure.
typedef VoskModel* (*VoskModelNewFn)(const char* model_path);
typedef void (*VoskModelFreeFn)(VoskModel* model);
typedef VoskRecognizer* (*VoskRecognizerNewFn)(VoskModel* model, float sample_rate);
// 1: word times in the results.
typedef void (*VoskRecognizerSetWordsFn)(VoskRecognizer* recognizer, int words);
// 1: an utterance ended, read vosk_recognizer_result; 0: go on; -1: error.
typedef int (*VoskRecognizerAcceptWaveformSFn)(VoskRecognizer* recognizer,
                                               const short* data, int length);
// JSON, valid until the next call on the recognizer.
typedef const char* (*VoskRecognizerResultFn)(VoskRecognizer* recognizer);
typedef void (*VoskRecognizerResetFn)(VoskRecognizer* recognizer);
typedef void (*VoskRecognizerFreeFn)(VoskRecognizer* recognizer);

// kaldi::LogMessageEnvelope and kaldi::SetLogHandler of the Kaldi inside
// the library: every message (errors and warnings too) goes to the handler
// once one is set, and nothing is written to standard error.
struct KaldiLogMessageEnvelope {
  int severity;  // 0 information, -1 warning, -2 error, -3 assertion failure
  const char* func;
  const char* file;
  int line;
};
typedef void (*KaldiLogHandler)(const KaldiLogMessageEnvelope* envelope,
                                const char* message);
typedef KaldiLogHandler (*KaldiSetLogHandlerFn)(KaldiLogHandler handler);

}  // extern "C"

// The mangled name of kaldi::SetLogHandler(void (*)(kaldi::LogMessageEnvelope
// const&, char const*)).
inline constexpr const char kKaldiSetLogHandlerSymbol[] =
    "_ZN5kaldi13SetLogHandlerEPFvRKNS_18LogMessageEnvelopeEPKcE";

#endif  // ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_
