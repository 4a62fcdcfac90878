// Installation of one catalogue entry into the model store: the verified
// downloads (resumable .part files), the unpacking or assembly in a
// temporary folder, the recogniser's preparation (a language model
// converted, files pinned), the injected check, the manifest, and the one
// rename that puts the model folder in place. The store's layout and
// locking are described in model_store.h.
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_INSTALLER_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_INSTALLER_H_

#include <memory>

#include "engine/speech_engine.h"
#include "platform/linux/models/catalog.h"
#include "platform/linux/models/model_store.h"

namespace orvo::models {

// A request that installs `entry` into config.storeDir when run, and
// reports its progress from any thread. It keeps copies of what it needs.
// cancelModelInstallations() (model_store.h) stops it.
// REQUIRES: !config.storeDir.empty()
std::unique_ptr<AssetInstallationRequest> makeInstallationRequest(
    ModelStoreConfig config, CatalogEntry entry, ModelValidator validate);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_INSTALLER_H_
