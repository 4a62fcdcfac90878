#include "platform/linux/linux_services.h"

#include <memory>

#include "platform/linux/lazy_media_reader.h"
#include "platform/linux/linux_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/models/model_store.h"
#include "platform/linux/sphinx/sphinx_recognizer.h"

namespace orvo {

OwnedServices makeLinuxServices() {
  sphinx::silenceSphinxLogging();
  models::initializeModelStoreLibraries();
  OwnedServices services;
  services.platform = makeLinuxPlatform();
  services.engine = makeLinuxEngine(models::ModelStoreConfig::fromEnvironment());
  // FFmpeg is loaded, and its logging silenced, on the first media call.
  services.media = std::make_unique<LazyMediaReader>();
  services.stopInstallations = models::cancelModelInstallations;
  return services;
}

}  // namespace orvo
