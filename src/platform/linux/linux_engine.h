// The speech engine on Linux: PocketSphinx recognition over the model store.
#ifndef ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_
#define ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_

#include <memory>

#include "engine/speech_engine.h"
#include "platform/linux/models/model_store.h"

namespace orvo {

inline constexpr char kSphinxEngineId[] = "cmu-pocketsphinx";

std::unique_ptr<SpeechEngine> makeLinuxEngine(models::ModelStoreConfig config);

}  // namespace orvo

#endif  // ORVO_PLATFORM_LINUX_LINUX_ENGINE_H_
