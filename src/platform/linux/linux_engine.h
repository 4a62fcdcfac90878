// The speech engine on Linux: Vosk (Kaldi) and PocketSphinx recognition over
// the model store, each serving the models of its kind.
#ifndef ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_
#define ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_

#include <functional>
#include <memory>

#include "engine/speech_engine.h"
#include "platform/linux/models/model_store.h"

namespace orvo {

// Names both recognisers, the one that serves en-US first.
inline constexpr char kLinuxEngineId[] = "vosk-pocketsphinx";

// `requiredFilesPresent` tells whether the files recognition loads at run
// time are in place (required_files.h); the engine is available only when
// it says so. It is asked on every isAvailable() and must be cheap.
std::unique_ptr<SpeechEngine> makeLinuxEngine(models::ModelStoreConfig config,
                                              std::function<bool()> requiredFilesPresent);

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_
