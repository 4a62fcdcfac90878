// A MediaReader that answers from a script, and a wrapper that records the
// calls made to another (real) MediaReader. Both record the same calls.
//
// Recorded calls (name: arg):
//   media.containerDuration, media.openAudioFile: the path
//   audio.sampleRate, audio.length: none
//   audio.openPcm: the sample rate asked for
//   pcm.read: the most samples asked for
#ifndef ORVO_TESTS_SCRIPTED_SCRIPTED_MEDIA_H_
#define ORVO_TESTS_SCRIPTED_SCRIPTED_MEDIA_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/media.h"
#include "scripted/call_log.h"
#include "scripted/scripted_error.h"

namespace orvo::scripted {

// Every file the scripted reader opens is this one, whatever the path.
struct MediaScript {
  // What the container states; nullopt: the file cannot be probed.
  std::optional<double> containerDuration;
  std::optional<ScriptedError> openError;
  double sampleRate = 16000;
  std::int64_t length = 0;
  std::optional<ScriptedError> openPcmError;
  // The samples every PCM reader delivers, whatever rate it was opened at.
  std::vector<std::int16_t> pcm;
  // When set, a read after the last sample fails with it instead of
  // reporting the end.
  std::optional<ScriptedError> readError;
};

class ScriptedMediaReader final : public MediaReader {
 public:
  explicit ScriptedMediaReader(MediaScript script = {},
                               std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : script_(std::move(script)), log_(std::move(log)) {}

  // Changes apply to later calls; an opened file keeps what it was opened
  // with.
  MediaScript& script() { return script_; }
  CallLog& log() { return *log_; }
  // The audio files handed out, in order; owned by whoever opened them,
  // so only to compare with.
  std::vector<const AudioFile*> opened() const;

  std::optional<double> containerDuration(const std::string& path) override;
  StatusOr<std::unique_ptr<AudioFile>> openAudioFile(
      const std::string& path) override;

 private:
  MediaScript script_;
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::vector<const AudioFile*> opened_;
};

// Forwards every call to `inner` and records it.
class RecordingMediaReader final : public MediaReader {
 public:
  RecordingMediaReader(std::unique_ptr<MediaReader> inner,
                       std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::optional<double> containerDuration(const std::string& path) override;
  StatusOr<std::unique_ptr<AudioFile>> openAudioFile(
      const std::string& path) override;

 private:
  std::unique_ptr<MediaReader> inner_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_SCRIPTED_MEDIA_H_
