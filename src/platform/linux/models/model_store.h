// The Linux backend's model store: which locales it can offer (the Debian
// system model, installed models, the catalogue), reservations, and
// verified downloads and installation of models.
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "engine/status.h"

namespace orvo::models {

// An installed model's three parts on disk.
struct InstalledModel {
  std::string acousticModelDir;
  std::string dictionaryPath;
  std::string languageModelPath;
  int sampleRate = 16000;
};

// Checks that a decoder can be built from a model (injected, so the store
// does not depend on the recogniser).
using ModelValidator = std::function<Status(const InstalledModel&)>;

struct ModelStoreConfig {
  // <data>/orvo-speech-transcriber/models
  std::string storeDir;
  // <config>/orvo-speech-transcriber/catalog.json
  std::string userCatalogPath;
  // The Debian system model (en-US); ignored when its files are missing.
  std::string systemModelDir = "/usr/share/pocketsphinx/model/en-us";

  // From XDG_DATA_HOME, XDG_CONFIG_HOME and HOME.
  static ModelStoreConfig fromEnvironment();
};

class ModelStore {
 public:
  ModelStore(ModelStoreConfig config, ModelValidator validate);
  ~ModelStore();
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // Every locale with an installed model or a catalogue entry.
  std::vector<Locale> supportedLocales();
  // The system model's locale (when present) and every complete model in
  // the store.
  std::vector<Locale> installedLocales();
  // The supported locale with the same likely subtags as `locale`.
  std::optional<Locale> equivalentSupported(const Locale& locale);

  AssetStatus status(const Locale& locale);
  std::vector<Locale> reservedLocales();
  StatusOr<bool> reserve(const Locale& locale);
  // nullptr when the model is already installed.
  StatusOr<std::unique_ptr<AssetInstallationRequest>> installationRequest(
      const Locale& locale);

  // The installed model of `locale`.
  StatusOr<InstalledModel> installedModel(const Locale& locale);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_
