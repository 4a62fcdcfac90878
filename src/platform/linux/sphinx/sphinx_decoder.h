// One PocketSphinx decoder and the continuous decoding of audio chunks.
#ifndef ORVO_PLATFORM_LINUX_SPHINX_SPHINX_DECODER_H_
#define ORVO_PLATFORM_LINUX_SPHINX_SPHINX_DECODER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/status.h"
#include "platform/linux/sphinx/audio_chunker.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "platform/linux/sphinx/sphinx_model.h"

namespace orvo::sphinx {

// Why a model could not be loaded when opening a file or a socket failed
// with EMFILE or ENFILE: the process's limit, not the model, is at fault.
inline constexpr std::string_view kOutOfFilesReason = "已达到进程可打开文件数的上限（ulimit -n）";

struct DecoderSettings {
  // Library options added to the model's own ("-beam", "1e-48"), applied
  // in order.
  std::vector<std::pair<std::string, std::string>> options;
  // An utterance that has run this long ends at the next pause (one of
  // the chunk's marked pauses)...
  double softUtteranceSeconds = 20;
  // ...or, when none comes before this length, at the quietest point in
  // between: the decoder's buffers are made for utterances of a few tens
  // of seconds.
  double hardUtteranceSeconds = 30;
};

// The settings used unless a caller chooses others.
DecoderSettings defaultDecoderSettings();

// One stretch of speech.
struct Utterance {
  std::string text;     // never empty
  double startSeconds = 0;  // in the whole audio
  double durationSeconds = 0;
};

// Something that decodes a chunk on its own (SphinxDecoder).
//
// Abstract so it can be mocked out for tests.
class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  // Calls `emit` for each utterance of the chunk, in order, and returns
  // once the chunk is done, or soon after `stop` becomes true (then with a
  // failed status).
  virtual Status decode(const AudioChunk& chunk,
                        const std::function<void(Utterance)>& emit,
                        const std::atomic<bool>& stop) = 0;
};

// Checks that the model's files are where it says, before the library is
// asked to read them; a failed status carries a short Chinese description.
Status checkModelFiles(const SphinxModel& model);

// A loaded model, ready to decode. Not thread-safe: one thread at a time.
class SphinxDecoder final : public ChunkDecoder {
 public:
  // Loads the model; a failed status carries a short Chinese description,
  // with the model's description after its prefix.
  static StatusOr<std::unique_ptr<SphinxDecoder>> create(
      const SphinxModel& model, const DecoderSettings& settings);

  ~SphinxDecoder() override;
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  // Decodes `chunk` on its own, from the same starting state whatever was
  // decoded before: the result depends only on the chunk. Calls `emit` for
  // each stretch of speech with text, in order, as soon as it is decoded.
  // The chunk's samples are at the model's sample rate.
  Status decode(const AudioChunk& chunk,
                const std::function<void(Utterance)>& emit,
                const std::atomic<bool>& stop) override;

 private:
  static StatusOr<std::unique_ptr<SphinxDecoder>> load(
      const SphinxModel& model, const DecoderSettings& settings);
  SphinxDecoder(ConfigPtr config, DecoderPtr decoder,
                const DecoderSettings& settings, int sampleRate);

  // Ends the current utterance and emits its text, if any.
  // Its time range is kept within [*previousEnd, chunkEndSeconds], and
  // *previousEnd moves to its end.
  Status endUtterance(double chunkStartSeconds, double chunkEndSeconds,
                      double* previousEnd,
                      const std::function<void(Utterance)>& emit);
  // Marks the decoder as unusable after a fatal library error.
  Status poisoned(std::string_view what);

  ConfigPtr config_;
  DecoderPtr decoder_;
  DecoderSettings settings_;
  int sampleRate_;
  int frameRate_;
  std::vector<mfcc_t> initialCmn_;
  bool poisoned_ = false;
};

}  // namespace orvo::sphinx

#endif  // ORVO_PLATFORM_LINUX_SPHINX_SPHINX_DECODER_H_
