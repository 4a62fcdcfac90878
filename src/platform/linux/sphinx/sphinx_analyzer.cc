/*
 * Supplies the PocketSphinx part of a chunked analysis: prepare() turns a locale into a sample
 * rate, chunking options, a worker count and a decoder factory. The base class runs the pipeline
 * and calls the last two later, so both hold their own copies of what they need. Loading a model
 * is left to the factory, and thus to the pool's threads.
 */
#include "platform/linux/sphinx/sphinx_analyzer.h"

#include <memory>
#include <utility>

#include "platform/linux/sphinx/chunked_analyzer.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "platform/linux/sphinx/worker_budget.h"

namespace orvo::sphinx {
namespace {

class SphinxAnalyzer final : public ChunkedAnalyzer {
 public:
  SphinxAnalyzer(ModuleList modules, ModelResolver resolveModel,
                 SphinxAnalyzerOptions options)
      : ChunkedAnalyzer(std::move(modules)),
        resolveModel_(std::move(resolveModel)),
        options_(std::move(options)) {}

 private:
  StatusOr<ChunkedDecoding> prepare(const Locale& locale) override {
    installSilentLog();

    StatusOr<SphinxModel> resolved = resolveModel_(locale);
    if (!resolved.ok()) return resolved.status();
    const SphinxModel model = std::move(resolved).value();
    // The decoder divides sample positions by this rate to get seconds, so zero must stop here.
    if (model.sampleRate <= 0) {
      return Status::Error("无法加载语音识别模型：采样率无效");
    }

    ChunkedDecoding decoding;
    decoding.sampleRate = model.sampleRate;
    decoding.chunking = options_.chunking;
    // A positive option wins; 0 or less asks the machine.
    decoding.workers = [model, workers = options_.workers] {
      return workers > 0 ? workers : workerCount(machineBudget(model));
    };
    decoding.makeDecoder =
        [model, settings = options_.decoder]() -> StatusOr<std::unique_ptr<ChunkDecoder>> {
      StatusOr<std::unique_ptr<SphinxDecoder>> d = SphinxDecoder::create(model, settings);
      if (!d.ok()) return d.status();
      // Moves into the base pointer type that the pool's factory must return.
      return std::unique_ptr<ChunkDecoder>(std::move(d).value());
    };
    return decoding;
  }

  ModelResolver resolveModel_;
  SphinxAnalyzerOptions options_;
};

}  // namespace

std::unique_ptr<SpeechAnalyzer> makeSphinxAnalyzer(
    const ModuleList& modules, ModelResolver resolveModel,
    SphinxAnalyzerOptions options) {
  return std::make_unique<SphinxAnalyzer>(modules, std::move(resolveModel),
                                          std::move(options));
}

}  // namespace orvo::sphinx
