// The media seam on FFmpeg's libraries.
//
// Every path is opened by us as a plain local file (see input_file.h) and
// read by a fenced-in demuxer (see ffmpeg_demuxer.h); FFmpeg never sees it
// as a URL and never opens another file on the input's behalf.
//
// Audio comes from the input's best audio stream (as av_find_best_stream
// picks it). Damaged packets are skipped and decoding goes on; a read error
// of the input fails the read. Memory does not grow with the length of the
// input: PCM is produced one decoded frame at a time.
//
// Thread-safety: objects made here keep no global state; each may be used
// by one thread at a time, which need not be the thread that made it.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_
#define ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_

#include <memory>
#include <optional>

#include "engine/media.h"
#include "engine/status.h"
#include "platform/linux/media/input_file.h"

namespace orvo::media {

// FFmpeg's logging is silenced for the whole process by each function
// below, before FFmpeg runs, so standard error stays empty.

// Opens paths as plain local files only (never as URLs or playlists).
std::unique_ptr<MediaReader> makeFfmpegMediaReader();

// The operations of the reader on an input that is already open, for tests
// and fuzzing.
//
// The container's stated duration in seconds, unchecked; NaN when the
// container states none; nullopt when the input cannot be probed.
std::optional<double> probeContainerDuration(std::shared_ptr<InputFile> input);
// Opens the input's best audio stream for decoding.
StatusOr<std::unique_ptr<AudioFile>> openAudioInput(std::shared_ptr<InputFile> input);

}  // namespace orvo::media

#endif  // ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_
