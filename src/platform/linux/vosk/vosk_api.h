// The part of libvosk's C API that the recogniser calls, declared here (the
// runtime ships no header) as the types of the pointers that dlsym gives.
// The library is loaded on first use only (vosk_library.h), so nothing
// links against it.
#ifndef ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_
#define ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_

extern "C" {

typedef struct VoskModel VoskModel;
typedef struct VoskRecognizer VoskRecognizer;

// -1: no informational messages. Warnings and errors are still written, to
// std::cerr (the library shares the process's libstdc++).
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

}  // extern "C"

// OpenFst's flag (a global bool of the library) that makes a damaged
// graph file end the process; cleared, the error is reported instead.
inline constexpr const char kFstErrorFatalSymbol[] = "FLAGS_fst_error_fatal";

// kaldi::g_num_threads (an int32 of the library): the threads Kaldi starts
// for work it splits up, such as deriving the i-vector extractor's
// variables while a model loads. 0 runs that work on the calling thread.
inline constexpr const char kKaldiNumThreadsSymbol[] = "_ZN5kaldi13g_num_threadsE";

#endif  // ORVO_PLATFORM_LINUX_VOSK_VOSK_API_H_
