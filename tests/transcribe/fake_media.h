// A scriptable MediaReader for the transcribe tests; it logs every call.
#ifndef ORVO_TESTS_TRANSCRIBE_FAKE_MEDIA_H_
#define ORVO_TESTS_TRANSCRIBE_FAKE_MEDIA_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/fake_engine.h"
#include "engine/media.h"

namespace orvo::fakes {

struct AudioScript {
  double sampleRate = 16000;
  std::int64_t frames = 0;
};

class FakeAudioFile final : public AudioFile {
 public:
  explicit FakeAudioFile(AudioScript script) : script_(script) {}
  double sampleRate() const override { return script_.sampleRate; }
  std::int64_t length() override { return script_.frames; }
  StatusOr<std::unique_ptr<PcmReader>> openPcm(int) override {
    return Status::Error("not used by these tests");
  }

 private:
  AudioScript script_;
};

class FakeMedia final : public MediaReader {
 public:
  // nullopt: the file cannot be probed.
  std::optional<double> stated;
  // nullopt: opening fails with `openError`.
  std::optional<AudioScript> audio;
  Status openError = Status::Error("无法读取音频文件（Invalid data）");
  // When set, every call is also added there, as "media:" and the call.
  Journal* journal = nullptr;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The audio files handed out, in order; owned by whoever opened them.
  std::vector<const AudioFile*> opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }

  std::optional<double> containerDuration(const std::string& path) override {
    log("containerDuration:" + path);
    return stated;
  }
  StatusOr<std::unique_ptr<AudioFile>> openAudioFile(
      const std::string& path) override {
    log("openAudioFile:" + path);
    if (!audio.has_value()) return openError;
    auto file = std::make_unique<FakeAudioFile>(*audio);
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(file.get());
    return std::unique_ptr<AudioFile>(std::move(file));
  }

 private:
  void log(std::string call) {
    if (journal != nullptr) journal->add("media:" + call);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<const AudioFile*> opened_;
};

}  // namespace orvo::fakes

#endif  // ORVO_TESTS_TRANSCRIBE_FAKE_MEDIA_H_
