#include "platform/linux/sphinx/sphinx_analyzer.h"

#include <utility>
#include <vector>

#include "engine/result_channel.h"
#include "platform/linux/sphinx/decoder_pool.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "platform/linux/sphinx/worker_budget.h"

namespace orvo::sphinx {
namespace {

// Samples asked of the reader at a time.
constexpr std::size_t kReadBlock = 8192;

class SphinxAnalyzer final : public SpeechAnalyzer {
 public:
  SphinxAnalyzer(ModuleList modules, ModelResolver resolveModel,
                 SphinxAnalyzerOptions options)
      : modules_(std::move(modules)),
        resolveModel_(std::move(resolveModel)),
        options_(std::move(options)) {
    for (const auto& module : modules_) {
      auto* transcriber = dynamic_cast<ChannelTranscriber*>(module.get());
      if (transcriber == nullptr) {
        unsupportedModule_ = true;
      } else {
        channels_.push_back(&transcriber->channel());
      }
    }
  }

  ~SphinxAnalyzer() override {
    for (ResultChannel* c : channels_) c->fail(Status::Error("语音识别已中止"));
  }

  StatusOr<std::optional<double>> analyzeSequence(AudioFile& audio) override {
    if (started_) return Status::Error("语音识别已经进行过");
    started_ = true;
    StatusOr<std::optional<double>> result = analyze(audio);
    if (!result.ok()) {
      for (ResultChannel* c : channels_) c->fail(result.status());
    }
    return result;
  }

  Status finalizeAndFinish(double /*throughSeconds*/) override {
    // analyzeSequence() returns only once every result has been pushed.
    return finalizeAndFinishThroughEndOfInput();
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    for (ResultChannel* c : channels_) c->finish();
    return Status::Ok();
  }

 private:
  StatusOr<std::optional<double>> analyze(AudioFile& audio) {
    if (modules_.empty()) return Status::Error("没有可用的转写模块");
    if (unsupportedModule_) return Status::Error("转写模块不属于此识别器");
    installSilentLog();

    StatusOr<SphinxModel> resolved = resolveModel_(modules_.front()->locale());
    if (!resolved.ok()) return resolved.status();
    const SphinxModel model = std::move(resolved).value();
    if (model.sampleRate <= 0) {
      return Status::Error("无法加载语音识别模型：采样率无效");
    }

    StatusOr<std::unique_ptr<PcmReader>> opened = audio.openPcm(model.sampleRate);
    if (!opened.ok()) return opened.status();
    std::unique_ptr<PcmReader> reader = std::move(opened).value();

    const int workers = options_.workers > 0
                            ? options_.workers
                            : workerCount(machineBudget(model));
    const DecoderSettings& settings = options_.decoder;
    DecoderPool pool(
        [&model, &settings]() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
          StatusOr<std::unique_ptr<SphinxDecoder>> d =
              SphinxDecoder::create(model, settings);
          if (!d.ok()) return d.status();
          return std::unique_ptr<ChunkDecoder>(std::move(d).value());
        },
        workers, [this](Utterance u) { publish(u); });
    // The first model loads while the first chunk is read.
    pool.start();

    AudioChunker chunker(model.sampleRate, options_.chunking);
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
        if (std::optional<AudioChunk> last = chunker.finish()) {
          pool.submit(std::move(*last));
        }
        break;
      }
      chunker.append(block.data(), n.value());
      while (std::optional<AudioChunk> chunk = chunker.next()) {
        if (!pool.submit(std::move(*chunk))) {
          feeding = false;
          break;
        }
      }
    }
    if (!readError.ok()) pool.cancel(readError);
    Status decoded = pool.finish();
    if (!decoded.ok()) return decoded;

    const std::int64_t samples = chunker.samplesSeen();
    if (samples == 0) return std::optional<double>();
    return std::optional<double>(static_cast<double>(samples) /
                                 model.sampleRate);
  }

  // Called by the pool's workers, one at a time, in the order of the audio.
  void publish(const Utterance& u) {
    for (ResultChannel* c : channels_) {
      SpeechResult r;
      r.isFinal = true;
      r.text = u.text;
      r.startSeconds = u.startSeconds;
      r.durationSeconds = u.durationSeconds;
      c->push(std::move(r));
    }
  }

  ModuleList modules_;
  ModelResolver resolveModel_;
  SphinxAnalyzerOptions options_;
  std::vector<ResultChannel*> channels_;
  bool unsupportedModule_ = false;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<SpeechAnalyzer> makeSphinxAnalyzer(
    const ModuleList& modules, ModelResolver resolveModel,
    SphinxAnalyzerOptions options) {
  return std::make_unique<SphinxAnalyzer>(modules, std::move(resolveModel),
                                          std::move(options));
}

}  // namespace orvo::sphinx
