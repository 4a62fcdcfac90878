/*
 * Finds the audio length from the container if it can, and opens the audio only when that value is
 * unusable.
 */
#include "transcribe/audio_duration.h"

#include <cmath>
#include <memory>
#include <optional>

namespace orvo {

double loadAudioDurationSeconds(MediaReader& media, const std::string& path) {
  const std::optional<double> stated = media.containerDuration(path);
  if (stated.has_value() && std::isfinite(*stated) && *stated > 0) {
    return *stated;
  }

  StatusOr<std::unique_ptr<AudioFile>> audio = media.openAudioFile(path);
  if (!audio.ok()) return 0;
  const double sampleRate = audio.value()->sampleRate();
  // The negated test also catches NaN; 48000 frames at 16000 Hz give 3 seconds.
  if (!(sampleRate > 0)) return 0;
  return static_cast<double>(audio.value()->length()) / sampleRate;
}

}  // namespace orvo
