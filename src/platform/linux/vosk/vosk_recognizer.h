// Speech recognition with Vosk (Kaldi): the analyzer, the trial load of a
// model, and what one recognizer costs in memory.
#ifndef ORVO_PLATFORM_LINUX_VOSK_VOSK_RECOGNIZER_H_
#define ORVO_PLATFORM_LINUX_VOSK_VOSK_RECOGNIZER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"
#include "platform/linux/vosk/vosk_decoder.h"

namespace orvo::vosk {

// Finds the model of a locale when an analysis starts.
using VoskModelResolver = std::function<StatusOr<VoskModelFiles>(const Locale&)>;

// The chunking that suits the model; see the definition for the
// measurements behind it.
sphinx::ChunkingOptions defaultVoskChunking();

struct VoskAnalyzerOptions {
  // Recognizers that run side by side; 0 chooses from the machine (its
  // usable cores or ORVO_DECODER_THREADS, capped by the memory available).
  int workers = 0;
  sphinx::ChunkingOptions chunking = defaultVoskChunking();
  VoskDecoderSettings decoder;
  // Where libvosk is looked for; empty: defaultVoskLibraryPaths().
  std::vector<std::string> libraryPaths;
};

// An analyzer that decodes the audio with Vosk (a sphinx::ChunkedAnalyzer,
// platform/linux/sphinx/chunked_analyzer.h) and pushes one final result
// per stretch of speech into each module's channel, in the order of the
// audio and while decoding goes on. The modules must be ChannelTranscribers.
//
// analyzeSequence() loads the library (once per process) and the model of
// the first module's locale (once per analysis, shared by every worker),
// reads the audio at the model's rate, cuts it at pauses and decodes the
// chunks on a pool of workers, one recognizer each per chunk. The first
// worker loads the model while the first chunk is read. A failure (no
// library, no model, unreadable audio, a recognizer that fails or throws)
// fails every channel with the same status; failures to load start with
// kVoskLoadFailed and name the locale.
//
// Thread-safety: the SpeechAnalyzer calls come from one thread.
std::unique_ptr<SpeechAnalyzer> makeVoskAnalyzer(const ModuleList& modules,
                                                 VoskModelResolver resolveModel,
                                                 VoskAnalyzerOptions options = {});

// Whether the library loads, and a recognizer can be built from the model
// and can decode; a failed status starts with kVoskLoadFailed. A damaged
// model may make the library abort rather than report it, so the trial
// runs in a forked child process. For installation time, not each run.
Status validateVoskModel(const VoskModelFiles& files,
                         const std::vector<std::string>& libraryPaths = {});

// A measured estimate of what one recognizer takes while it decodes a
// chunk of at most `maxChunkSeconds`, in bytes, for the model in `files`.
std::int64_t estimateRecognizerBytes(const VoskModelFiles& files, double maxChunkSeconds);

}  // namespace orvo::vosk

#endif  // ORVO_PLATFORM_LINUX_VOSK_VOSK_RECOGNIZER_H_
