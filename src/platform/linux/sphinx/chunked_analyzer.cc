/*
 * Reads audio as PCM, cuts it into chunks, has a pool of decoders transcribe them and pushes each
 * utterance to the result channels of all modules. One object serves one run: analyzeSequence()
 * does the whole work before it returns, and the finalize calls then finish the channels. A failed
 * run, or destruction, fails the channels with a status instead.
 */
#include "platform/linux/sphinx/chunked_analyzer.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace orvo::sphinx {
namespace {

// Samples asked of the reader at a time.
constexpr std::size_t kReadBlock = 8192;

}  // namespace

// Keeps plain pointers to the channels, which stay valid because modules_ holds their
// transcribers. A module of another type is only noted here, as a constructor has no status to
// return; analyze() reports it.
ChunkedAnalyzer::ChunkedAnalyzer(ModuleList modules) : modules_(std::move(modules)) {
  for (const auto& module : modules_) {
    auto* transcriber = dynamic_cast<ChannelTranscriber*>(module.get());
    if (transcriber == nullptr) {
      unsupportedModule_ = true;
    } else {
      channels_.push_back(&transcriber->channel());
    }
  }
}

ChunkedAnalyzer::~ChunkedAnalyzer() {
  for (ResultChannel* c : channels_) c->fail(Status::Error("语音识别已中止"));
}

StatusOr<std::optional<double>> ChunkedAnalyzer::analyzeSequence(AudioFile& audio) {
  if (started_) return Status::Error("语音识别已经进行过");
  // Set before the work starts, so a run that failed cannot be repeated either.
  started_ = true;
  StatusOr<std::optional<double>> result = analyze(audio);
  if (!result.ok()) {
    for (ResultChannel* c : channels_) c->fail(result.status());
  }
  return result;
}

Status ChunkedAnalyzer::finalizeAndFinish(double /*throughSeconds*/) {
  // analyzeSequence() returns only once every result has been pushed.
  return finalizeAndFinishThroughEndOfInput();
}

Status ChunkedAnalyzer::finalizeAndFinishThroughEndOfInput() {
  for (ResultChannel* c : channels_) c->finish();
  return Status::Ok();
}

StatusOr<std::optional<double>> ChunkedAnalyzer::analyze(AudioFile& audio) {
  if (modules_.empty()) return Status::Error("没有可用的转写模块");
  if (unsupportedModule_) return Status::Error("转写模块不属于此识别器");

  // Outlives the pool, whose decoders may use what the factory holds.
  StatusOr<ChunkedDecoding> prepared = prepare(modules_.front()->locale());
  if (!prepared.ok()) return prepared.status();
  const ChunkedDecoding& decoding = prepared.value();

  StatusOr<std::unique_ptr<PcmReader>> opened = audio.openPcm(decoding.sampleRate);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<PcmReader> reader = std::move(opened).value();

  // Declared after `prepared`, so it is destroyed first, while the decoder factory still exists.
  DecoderPool pool(decoding.makeDecoder, decoding.workers(),
                   [this](Utterance u) { publish(u); });
  // The first decoder is built while the first chunk is read.
  pool.start();

  AudioChunker chunker(decoding.sampleRate, decoding.chunking);
  std::vector<std::int16_t> block(kReadBlock);
  Status readError;
  bool feeding = true;
  while (feeding) {
    StatusOr<std::size_t> n = reader->read(block.data(), block.size());
    if (!n.ok()) {
      readError = n.status();
      break;
    }
    if (n.value() == 0) {
      // Reading 0 samples means the end of the audio; what is left goes out as the last chunk,
      // whatever its length.
      if (std::optional<AudioChunk> last = chunker.finish()) {
        pool.submit(std::move(*last));
      }
      break;
    }
    chunker.append(block.data(), n.value());
    // Drains every complete chunk before the next read, which keeps the buffer bounded.
    while (std::optional<AudioChunk> chunk = chunker.next()) {
      // A refused chunk ends the reading; the status then comes from finish() below.
      if (!pool.submit(std::move(*chunk))) {
        feeding = false;
        break;
      }
    }
  }
  // The pool is given the read error before finish(), whose status decides the outcome.
  if (!readError.ok()) pool.cancel(readError);
  Status decoded = pool.finish();
  if (!decoded.ok()) return decoded;

  const std::int64_t samples = chunker.samplesSeen();
  // Empty audio has no end time and gives nullopt; otherwise 160000 samples at 16000 Hz give 10
  // seconds.
  if (samples == 0) return std::optional<double>();
  return std::optional<double>(static_cast<double>(samples) / decoding.sampleRate);
}

void ChunkedAnalyzer::publish(const Utterance& u) {
  for (ResultChannel* c : channels_) {
    // Built anew for each channel, because push() is handed the result by move.
    SpeechResult r;
    r.isFinal = true;
    r.text = u.text;
    r.startSeconds = u.startSeconds;
    r.durationSeconds = u.durationSeconds;
    c->push(std::move(r));
  }
}

}  // namespace orvo::sphinx
