// The product's services on Linux.
#ifndef ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_
#define ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_

#include "engine/services.h"

namespace orvo {

// Silences the recogniser's logging and sets up the download libraries
// (call before any other thread exists), and builds the platform, the
// engine and the media reader. FFmpeg is loaded, its logging silenced, on
// the first media call.
OwnedServices makeLinuxServices();

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_
