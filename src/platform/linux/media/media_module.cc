/*
 * Exports two C-named entry points: one reports the ABI version, the other releases a new reader
 * to the caller.
 */
#include "platform/linux/media/media_module.h"

#include "platform/linux/media/ffmpeg_media.h"

#define ORVO_MEDIA_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

ORVO_MEDIA_MODULE_EXPORT int orvo_media_module_abi_version() {
  return orvo::media::kMediaModuleAbiVersion;
}

ORVO_MEDIA_MODULE_EXPORT orvo::MediaReader* orvo_media_module_create() {
  return orvo::media::makeFfmpegMediaReader().release();
}

}  // extern "C"
