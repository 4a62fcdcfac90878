// The Linux backend's model store: which locales it can offer (the Debian
// system model, installed models, the catalogue), reservations, and
// verified downloads and installation of models.
//
// Layout of the store folder (ModelStoreConfig::storeDir):
//   <locale>/            one complete model each, named by its catalogue
//                        locale ("en-GB"), with manifest.json inside:
//                        "manifestVersion" (2; a manifest without one is
//                        of version 1, a PocketSphinx model; a later one
//                        is not read, see model_index.h), the locale,
//                        the "engine" ("pocketsphinx" or "vosk"), the
//                        model's name, the three parts' paths (PocketSphinx)
//                        or the "modelFolder" (Vosk), the sample rate, the
//                        downloaded files with their SHA-256, the model's
//                        files as installed ("modelFiles": path, size,
//                        SHA-256; always for Vosk), the source
//   reservations.json    the reserved locales, at most 10
//   <sha256>.part        a download in progress, resumable
//   .tmp-<locale>.*/     an installation in progress
//   .lock-<locale>, .lock-store   lock files (flock), while held
// A model folder appears only complete: it is assembled in a temporary
// folder beside it and moved into place with one rename. Locales are
// compared in their normalised lower-case form ("EN_gb" is en-GB).
//
// Which installed model serves a locale: the candidates are the system
// Vosk model (en-US only; its folder's name is the model's name), the
// store's model of the locale and the Debian PocketSphinx model (en-US
// only). When the effective catalogue has an
// entry for the locale, only a candidate of the entry's recogniser (and,
// for Vosk, of the entry's model name) serves it; the others do not count
// as installed, and the entry's model is downloaded on first use. Without
// an entry, any candidate serves it, Vosk ones first.
//
// Thread-safety: a ModelStore is used from one thread at a time. The
// progress of an installation request may be read from any thread. Several
// processes may share one store: installs of one locale are serialised by a
// lock file, so the model is downloaded once and every process succeeds.
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/speech_engine.h"
#include "engine/status.h"
#include "platform/linux/models/model_engine.h"
#include "platform/linux/sphinx/sphinx_model.h"

namespace orvo::models {

// An installed model on disk, with absolute paths. It is the PocketSphinx
// recogniser's model description (the three parts, the sample rate, the
// description), which the store fills in for kPocketSphinx and hands over
// as it is; a Vosk model uses only its sample rate and description, and its
// folder below. The description is the locale, the model and its folder,
// for messages about the model: "en-US 的模型 NAME，模型文件夹：DIR" (with a
// hint to delete the folder for a model of the store); it is empty in the
// model that an installation validates, whose failure names the model.
struct InstalledModel : sphinx::SphinxModel {
  ModelEngine engine = ModelEngine::kPocketSphinx;
  std::string locale;
  // The model's name: its catalogue name, or for a system Vosk model its
  // folder's name; may be empty for a PocketSphinx model.
  std::string name;
  // kVosk: the model's folder.
  std::string modelDir;
};

// Checks that a decoder can be built from a model (injected, so the store
// does not depend on the recogniser). Called during an installation with
// the paths in the temporary folder; a failure's description is passed on
// as the installation's.
using ModelValidator = std::function<Status(const InstalledModel&)>;

struct ModelStoreConfig {
  // <data>/orvo-speech-transcriber/models
  std::string storeDir;
  // <config>/orvo-speech-transcriber/catalog.json
  std::string userCatalogPath;
  // The Debian system model (en-US); ignored when its files are missing.
  std::string systemModelDir = "/usr/share/pocketsphinx/model/en-us";
  // Folders that may hold the system Vosk model of en-US, in the order
  // they are tried (scripts/setup.sh's place, then the Debian package's);
  // it serves en-US before the PocketSphinx one.
  std::vector<std::string> systemVoskModelDirs = {
      "/usr/local/share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15",
      "/usr/share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15"};
  // PEM file of the certificates trusted for https downloads; empty: the
  // system's.
  std::string caFile;

  // From XDG_DATA_HOME, XDG_CONFIG_HOME and HOME.
  static ModelStoreConfig fromEnvironment();
};

// Initialises the download library (libcurl) and silences the n-gram
// library's logging (used to convert language models) for the whole
// process. Call once at start, before other threads exist.
void initializeModelStoreLibraries();

// Makes every installation in progress in this process stop soon (within
// about a second while downloading; a language model conversion runs to
// its end) and fail with "下载已取消" ("安装已取消" once the downloads are
// done), removing its temporary folder; a .part file stays, to be resumed.
// Irreversible; for a process that is ending. Callable from any thread.
void cancelModelInstallations();

class ModelStore final {
 public:
  ModelStore(ModelStoreConfig config, ModelValidator validate);
  ~ModelStore();
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // Every locale with an installed model or a catalogue entry.
  std::vector<Locale> supportedLocales();
  // The locales that an installed model serves (see above): en-US for a
  // system model, the locale of every complete model in the store.
  std::vector<Locale> installedLocales();
  // The supported locale with the same likely subtags as `locale`.
  std::optional<Locale> equivalentSupported(const Locale& locale);

  // kInstalled, kSupported (a catalogue entry, not installed) or
  // kUnsupported.
  AssetStatus status(const Locale& locale);
  std::vector<Locale> reservedLocales();
  // True when `locale` is reserved now (also when it already was); false
  // when the list is full (nothing is evicted) or `locale` is not a
  // language tag. Fails when the list cannot be written.
  StatusOr<bool> reserve(const Locale& locale);
  // nullptr when the model is already installed; fails when the catalogue
  // has no entry for `locale`. The request keeps what it needs: it may
  // outlive the store.
  StatusOr<std::unique_ptr<AssetInstallationRequest>> installationRequest(
      const Locale& locale);

  // The installed model that serves `locale` (see above), with absolute
  // paths.
  StatusOr<InstalledModel> installedModel(const Locale& locale);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_STORE_H_
