// One loaded Vosk model shared by the decoders of an analysis, and the
// decoding of audio chunks with a Vosk recognizer.
#ifndef ORVO_PLATFORM_LINUX_VOSK_VOSK_DECODER_H_
#define ORVO_PLATFORM_LINUX_VOSK_VOSK_DECODER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/status.h"
#include "platform/linux/sphinx/decoder_pool.h"
#include "platform/linux/vosk/vosk_library.h"

namespace orvo::vosk {

// A Kaldi model folder (am/, conf/, graph/, ivector/) on disk.
struct VoskModelFiles {
  std::string modelDir;
  int sampleRate = 16000;
  // Which model this is (locale, name, folder and, for a downloaded model,
  // what to do when it is damaged), put after the prefix of a failure to
  // load it in place of the locale; may be empty.
  std::string description = {};
};

// Checks that the files the library needs first are in the folder, before
// it is asked to read them; a failed status says which is missing or
// empty (without kVoskLoadFailed).
Status checkVoskModelFiles(const VoskModelFiles& files);

// A model loaded once and shared: the library documents one model as
// usable by recognizers on several threads at once.
class VoskModelHandle final {
 public:
  // Loads the model; a failed status says what is wrong (without
  // kVoskLoadFailed).
  static StatusOr<std::shared_ptr<VoskModelHandle>> load(const VoskLibrary& library,
                                                         const VoskModelFiles& files);

  const VoskLibrary& library() const { return *library_; }
  VoskModel* get() const { return model_.get(); }
  int sampleRate() const { return sampleRate_; }

 private:
  VoskModelHandle(const VoskLibrary& library, ModelPtr model, int sampleRate)
      : library_(&library), model_(std::move(model)), sampleRate_(sampleRate) {}

  const VoskLibrary* library_;
  ModelPtr model_;
  int sampleRate_;
};

struct VoskDecoderSettings {
  // Samples given to the recognizer per call, in seconds of audio: the
  // recognizer looks for the end of an utterance after each call, so a
  // fixed size keeps the result a function of the chunk alone.
  double blockSeconds = 0.2;
};

// One stretch of speech of a result ("result": [{"word", "start", "end"}],
// "text"), with times relative to the start of the recognizer's audio;
// nullopt for a result without words. Exposed for tests.
struct ParsedResult {
  std::string text;
  double startSeconds = 0;
  double endSeconds = 0;
};
StatusOr<std::optional<ParsedResult>> parseVoskResult(std::string_view json);

// Decodes each chunk with a recognizer made for it and freed after it:
// a chunk starts from the model's initial state (no adaptation carried
// over from other chunks, so the text does not depend on which worker
// decoded what), and what the recognizer accumulates (features, the cache
// of a graph composed on the fly, lattices) is held only while a chunk is
// decoded.
// Not thread-safe: one thread at a time.
class VoskChunkDecoder final : public sphinx::ChunkDecoder {
 public:
  VoskChunkDecoder(std::shared_ptr<VoskModelHandle> model, VoskDecoderSettings settings);
  ~VoskChunkDecoder() override;

  Status decode(const sphinx::AudioChunk& chunk,
                const std::function<void(sphinx::Utterance)>& emit,
                const std::atomic<bool>& stop) override;

 private:
  std::shared_ptr<VoskModelHandle> model_;
  VoskDecoderSettings settings_;
  // After the library threw, its state is unknown: nothing more is decoded.
  bool poisoned_ = false;
};

}  // namespace orvo::vosk

#endif  // ORVO_PLATFORM_LINUX_VOSK_VOSK_DECODER_H_
