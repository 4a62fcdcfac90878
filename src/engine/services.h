// The set of services a command runs against, injected from app/.
#ifndef ORVO_ENGINE_SERVICES_H_
#define ORVO_ENGINE_SERVICES_H_

#include <functional>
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
  // Makes a model installation in progress stop soon and clean up after
  // itself, for a process that is ending; callable from any thread. Empty
  // when the engine has nothing to stop.
  std::function<void()> stopInstallations;
};

}  // namespace orvo

#endif  // ORVO_ENGINE_SERVICES_H_
