// Speech recognition with CMU PocketSphinx: the analyzer, with tuning
// options for tests and benchmarks (the backend takes the defaults).
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_ANALYZER_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_ANALYZER_H_

#include <functional>
#include <memory>

#include "engine/speech_engine.h"
#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"
#include "platform/linux/sphinx/sphinx_decoder.h"
#include "platform/linux/sphinx/sphinx_model.h"

namespace orvo::sphinx {

// Finds the model of a locale when an analysis starts.
using ModelResolver = std::function<StatusOr<SphinxModel>(const Locale&)>;

struct SphinxAnalyzerOptions {
  // Decoders that run side by side; 0 chooses from the machine: its usable
  // cores (or ORVO_DECODER_THREADS), capped by the memory available.
  int workers = 0;
  ChunkingOptions chunking;
  DecoderSettings decoder = defaultDecoderSettings();
};

// An analyzer that decodes the audio with PocketSphinx (a ChunkedAnalyzer,
// chunked_analyzer.h). The modules must be ChannelTranscribers
// (engine/result_channel.h). `resolveModel` is called,
// and decoders are built, only when analyzeSequence() starts; it decodes on
// as many threads as the machine's usable cores and memory allow
// (ORVO_DECODER_THREADS may set the number) unless `options` fix them.
//
// analyzeSequence() resolves the model of the first module's locale,
// reads the audio at the model's sample rate, cuts it into chunks at
// pauses, decodes the chunks on a pool of decoders and pushes one final
// result per stretch of speech, in the order of the audio and while the
// decoding goes on, into the channel of every module. It returns once
// everything is decoded; a failure (no model, unreadable audio, a decoder
// that cannot be built) fails every channel with the same status.
// finalizeAndFinish*() then end the channels. An analyzer destroyed
// before that fails the channels, so that no reader waits forever.
//
// Thread-safety: the SpeechAnalyzer calls come from one thread; decoding
// runs on worker threads that only the analysis uses.
std::unique_ptr<SpeechAnalyzer> makeSphinxAnalyzer(
    const ModuleList& modules, ModelResolver resolveModel,
    SphinxAnalyzerOptions options = {});

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_ANALYZER_H_
