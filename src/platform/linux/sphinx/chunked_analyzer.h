// The analysis that both recognisers share: read the audio, cut it at
// pauses (audio_chunker.h), decode the chunks on a pool of decoders
// (decoder_pool.h) and push the results, in the order of the audio, into
// every module's channel. A backend gives what is its own: the model it
// loads, its decoders and how many of them run, its error texts.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_CHUNKED_ANALYZER_H_
#define ORVO_PLATFORM_LINUX_SPHINX_CHUNKED_ANALYZER_H_

#include <functional>
#include <optional>
#include <vector>

#include "engine/result_channel.h"
#include "engine/speech_engine.h"
#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"
#include "platform/linux/sphinx/decoder_pool.h"

namespace orvo::sphinx {

// How a backend decodes one analysis, once its model is known.
struct ChunkedDecoding {
  // The rate the audio is read at. REQUIRES: > 0
  int sampleRate = 0;
  ChunkingOptions chunking;
  // The number of decoders side by side (at least 1); called once, after
  // the audio is opened.
  std::function<int()> workers;
  // Builds one decoder per worker, on the worker's thread; it owns what
  // the decoders need (the model, a host) for the whole analysis.
  DecoderFactory makeDecoder;
};

// A SpeechAnalyzer for ChannelTranscriber modules that decodes in chunks.
//
// analyzeSequence() asks prepare() for the decoding of the first module's
// locale, opens the audio at its rate, starts the pool (so that the first
// decoder is built while the first chunk is read), cuts and submits the
// chunks, and returns once everything is decoded, with the duration read.
// A failure (from prepare(), the audio, a decoder) fails every channel
// with the same status. finalizeAndFinish*() then end the channels; an
// analyzer destroyed before that fails them, so that no reader waits
// forever.
//
// Thread-safety: the SpeechAnalyzer calls come from one thread; decoding
// runs on worker threads that only the analysis uses.
class ChunkedAnalyzer : public SpeechAnalyzer {
 public:
  explicit ChunkedAnalyzer(ModuleList modules);
  ~ChunkedAnalyzer() override;
  ChunkedAnalyzer(const ChunkedAnalyzer&) = delete;
  ChunkedAnalyzer& operator=(const ChunkedAnalyzer&) = delete;

  StatusOr<std::optional<double>> analyzeSequence(AudioFile& audio) final;
  Status finalizeAndFinish(double throughSeconds) final;
  Status finalizeAndFinishThroughEndOfInput() final;

 protected:
  // The backend's part: finds and checks the model of `locale` and says how
  // to decode with it. Called once, from analyzeSequence().
  virtual StatusOr<ChunkedDecoding> prepare(const Locale& locale) = 0;

 private:
  StatusOr<std::optional<double>> analyze(AudioFile& audio);
  // Called by the pool's workers, one at a time, in the order of the audio.
  void publish(const Utterance& u);

  ModuleList modules_;
  std::vector<ResultChannel*> channels_;
  bool unsupportedModule_ = false;
  bool started_ = false;
};

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_CHUNKED_ANALYZER_H_
