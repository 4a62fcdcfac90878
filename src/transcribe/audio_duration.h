// How long the input audio is.
#ifndef ORVO_TRANSCRIBE_AUDIO_DURATION_H_
#define ORVO_TRANSCRIBE_AUDIO_DURATION_H_

#include <string>

#include "engine/media.h"

namespace orvo {

// The duration in seconds: the container's stated duration when it is
// finite and positive, otherwise frames / sample rate of the decoded audio,
// otherwise 0. Never fails.
double loadAudioDurationSeconds(MediaReader& media, const std::string& path);

}  // namespace orvo

#endif  // ORVO_TRANSCRIBE_AUDIO_DURATION_H_
