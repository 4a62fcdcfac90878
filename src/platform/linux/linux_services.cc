#include "platform/linux/linux_services.h"

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/lazy_media_reader.h"
#include "platform/linux/linux_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/models/model_store.h"
#include "platform/linux/required_files.h"
#include "platform/linux/sphinx/sphinx_library.h"

namespace orvo {

OwnedServices makeLinuxServices() {
  sphinx::installSilentLog();
  models::initializeModelStoreLibraries();
  OwnedServices services;
  services.platform = makeLinuxPlatform();
  // Recognition is unavailable when a file it loads later is missing, as
  // for a binary copied somewhere on its own.
  services.engine = makeLinuxEngine(models::ModelStoreConfig::fromEnvironment(), [] {
    const std::optional<std::string> binDir = executableDir();
    return binDir && missingFiles(requiredFiles(*binDir)).empty();
  });
  // FFmpeg is loaded, and its logging silenced, on the first media call.
  services.media = std::make_unique<LazyMediaReader>();
  services.stopInstallations = models::cancelModelInstallations;
  return services;
}

}  // namespace orvo
