// The product's services on Linux.
#ifndef ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_
#define ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_

#include "engine/services.h"

namespace orvo {

// Silences every library's logging (call before any other thread that uses
// them exists) and builds the platform, the engine and the media reader.
OwnedServices makeLinuxServices();

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LINUX_SERVICES_H_
