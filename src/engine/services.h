// The set of services a command runs against, injected from app/.
#ifndef ORVO_ENGINE_SERVICES_H_
#define ORVO_ENGINE_SERVICES_H_

#include <memory>

#include "engine/media.h"
#include "engine/platform.h"
#include "engine/speech_engine.h"

namespace orvo {

// Non-owning: every referenced object must outlive the command that uses
// this value.
struct Services {
  Platform& platform;
  SpeechEngine& engine;
  MediaReader& media;
};

// Owns one of each service.
struct OwnedServices {
  std::unique_ptr<Platform> platform;
  std::unique_ptr<SpeechEngine> engine;
  std::unique_ptr<MediaReader> media;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_SERVICES_H_
