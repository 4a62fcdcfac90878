// The FFmpeg media reader as a loadable module.
//
// The module (orvo-speech-transcriber-media.so) links the reader of
// ffmpeg_media.h and FFmpeg's libraries; the binary does not. It is opened
// with dlopen on the first media call (see lazy_media_reader.h), so that
// commands that read no audio never map FFmpeg. Of the module's symbols
// only the two entry points below are visible.
//
// Both sides are built from one tree; the ABI version guards against a
// module of another build being found, since C++ types (MediaReader,
// Status, std::string) cross the boundary.
#ifndef ORVO_PLATFORM_LINUX_MEDIA_MEDIA_MODULE_H_
#define ORVO_PLATFORM_LINUX_MEDIA_MEDIA_MODULE_H_

#include "engine/media.h"

namespace orvo::media {

// Raise whenever engine/media.h, engine/status.h or the entry points change.
inline constexpr int kMediaModuleAbiVersion = 1;

inline constexpr char kMediaModuleAbiVersionSymbol[] = "orvo_media_module_abi_version";
inline constexpr char kMediaModuleCreateSymbol[] = "orvo_media_module_create";

using MediaModuleAbiVersionFn = int (*)();
using MediaModuleCreateFn = MediaReader* (*)();

}  // namespace orvo::media

extern "C" {

// kMediaModuleAbiVersion as the module was built.
int orvo_media_module_abi_version();

// A new FFmpeg media reader, owned by the caller (delete it; the module
// must stay loaded while it or anything it made lives). FFmpeg's logging
// is silenced for the whole process before this returns. Never null.
orvo::MediaReader* orvo_media_module_create();

}  // extern "C"

#endif  // ORVO_PLATFORM_LINUX_MEDIA_MEDIA_MODULE_H_
