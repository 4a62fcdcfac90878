#include "platform/linux/linux_services.h"

#include "platform/linux/linux_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/media/ffmpeg_media.h"
#include "platform/linux/models/model_store.h"
#include "platform/linux/sphinx/sphinx_recognizer.h"

namespace orvo {

OwnedServices makeLinuxServices() {
  sphinx::silenceSphinxLogging();
  media::silenceFfmpegLogging();
  models::initializeModelStoreLibraries();
  OwnedServices services;
  services.platform = makeLinuxPlatform();
  services.engine = makeLinuxEngine(models::ModelStoreConfig::fromEnvironment());
  services.media = media::makeFfmpegMediaReader();
  return services;
}

}  // namespace orvo
