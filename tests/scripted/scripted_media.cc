/*
 * Answers media calls from a script, or passes them to a wrapped reader, and writes each call to a
 * call log before answering it, so a call that fails is logged too. Control goes down three
 * levels: a media reader opens an audio file, the file opens PCM readers, and samples come from
 * those. Each level hands the same log down by shared_ptr, so it lives as long as any object still
 * writing to it. The scripted and the recording classes log the same names and arguments, and code
 * that compares logs depends on the two staying alike.
 */
#include "scripted/scripted_media.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

namespace orvo::scripted {
namespace {

class ScriptedPcmReader final : public PcmReader {
 public:
  ScriptedPcmReader(std::vector<std::int16_t> samples,
                    std::optional<ScriptedError> readError,
                    std::shared_ptr<CallLog> log)
      : samples_(std::move(samples)),
        readError_(std::move(readError)),
        log_(std::move(log)) {}

  StatusOr<std::size_t> read(std::int16_t* out, std::size_t maxSamples) override {
    log_->record("pcm.read", std::to_string(maxSamples));
    // position_ never passes samples_.size(), because n is capped by what is left, so the unsigned
    // subtraction cannot wrap. With 5 samples and maxSamples 3, successive reads give 3, 2 and
    // then the end.
    const std::size_t n = std::min(maxSamples, samples_.size() - position_);
    // A request for zero samples returns 0 even at the end. The position does not move on failure,
    // so each later read of one or more samples fails again.
    if (n == 0 && readError_ && maxSamples > 0) return readError_->status();
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), n, out);
    position_ += n;
    return n;
  }

 private:
  const std::vector<std::int16_t> samples_;
  const std::optional<ScriptedError> readError_;
  const std::shared_ptr<CallLog> log_;
  std::size_t position_ = 0;
};

class ScriptedAudioFile final : public AudioFile {
 public:
  // The file keeps its own const copy of the script, so later edits to the reader's script do not
  // reach it.
  ScriptedAudioFile(MediaScript script, std::shared_ptr<CallLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}

  double sampleRate() const override {
    log_->record("audio.sampleRate");
    return script_.sampleRate;
  }

  std::int64_t length() override {
    log_->record("audio.length");
    return script_.length;
  }

  StatusOr<std::unique_ptr<PcmReader>> openPcm(int sampleRate) override {
    log_->record("audio.openPcm", std::to_string(sampleRate));
    if (script_.openPcmError) return script_.openPcmError->status();
    // Each PCM reader gets its own copy of the samples and starts at position 0, so several
    // readers of one file do not disturb each other.
    return std::unique_ptr<PcmReader>(std::make_unique<ScriptedPcmReader>(
        script_.pcm, script_.readError, log_));
  }

 private:
  const MediaScript script_;
  const std::shared_ptr<CallLog> log_;
};

class RecordingPcmReader final : public PcmReader {
 public:
  RecordingPcmReader(std::unique_ptr<PcmReader> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  StatusOr<std::size_t> read(std::int16_t* out, std::size_t maxSamples) override {
    log_->record("pcm.read", std::to_string(maxSamples));
    return inner_->read(out, maxSamples);
  }

 private:
  std::unique_ptr<PcmReader> inner_;
  std::shared_ptr<CallLog> log_;
};

class RecordingAudioFile final : public AudioFile {
 public:
  RecordingAudioFile(std::unique_ptr<AudioFile> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  double sampleRate() const override {
    log_->record("audio.sampleRate");
    return inner_->sampleRate();
  }

  std::int64_t length() override {
    log_->record("audio.length");
    return inner_->length();
  }

  StatusOr<std::unique_ptr<PcmReader>> openPcm(int sampleRate) override {
    log_->record("audio.openPcm", std::to_string(sampleRate));
    auto reader = inner_->openPcm(sampleRate);
    if (!reader.ok()) return reader.status();
    // Reads are logged only because the inner reader is wrapped here; returned bare, it would
    // leave no pcm.read entries.
    return std::unique_ptr<PcmReader>(std::make_unique<RecordingPcmReader>(
        std::move(reader).value(), log_));
  }

 private:
  std::unique_ptr<AudioFile> inner_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace

std::optional<double> ScriptedMediaReader::containerDuration(
    const std::string& path) {
  log_->record("media.containerDuration", path);
  return script_.containerDuration;
}

StatusOr<std::unique_ptr<AudioFile>> ScriptedMediaReader::openAudioFile(
    const std::string& path) {
  log_->record("media.openAudioFile", path);
  if (script_.openError) return script_.openError->status();
  auto file = std::make_unique<ScriptedAudioFile>(script_, log_);
  {
    // The raw pointer is noted before ownership moves to the caller. A scripted open failure has
    // already returned, so opened_ lists successful opens only.
    std::lock_guard<std::mutex> lock(mu_);
    opened_.push_back(file.get());
  }
  return std::unique_ptr<AudioFile>(std::move(file));
}

std::vector<const AudioFile*> ScriptedMediaReader::opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

std::optional<double> RecordingMediaReader::containerDuration(
    const std::string& path) {
  log_->record("media.containerDuration", path);
  return inner_->containerDuration(path);
}

StatusOr<std::unique_ptr<AudioFile>> RecordingMediaReader::openAudioFile(
    const std::string& path) {
  log_->record("media.openAudioFile", path);
  auto file = inner_->openAudioFile(path);
  if (!file.ok()) return file.status();
  return std::unique_ptr<AudioFile>(
      std::make_unique<RecordingAudioFile>(std::move(file).value(), log_));
}

}  // namespace orvo::scripted
