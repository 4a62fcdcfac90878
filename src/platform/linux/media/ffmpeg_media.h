// The media seam on FFmpeg's libraries.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_
#define ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_

#include <memory>

#include "engine/media.h"

namespace orvo::media {

// Silences FFmpeg's logging for the whole process. Call once at start.
void silenceFfmpegLogging();

// Opens paths as plain local files only (never as URLs or playlists).
std::unique_ptr<MediaReader> makeFfmpegMediaReader();

}  // namespace orvo::media

#endif  // ORVO_PLATFORM_LINUX_MEDIA_FFMPEG_MEDIA_H_
