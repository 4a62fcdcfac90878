// The checksum that the catalogue pins downloaded and installed files by.
#ifndef ORVO_PLATFORM_LINUX_MODELS_FILE_DIGEST_H_
#define ORVO_PLATFORM_LINUX_MODELS_FILE_DIGEST_H_

#include <string>

#include "engine/status.h"

namespace orvo::models {

// The SHA-256 of a file's content as 64 lower-case hex digits.
StatusOr<std::string> sha256OfFile(const std::string& path);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_FILE_DIGEST_H_
