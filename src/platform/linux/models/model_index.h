// The models installed for the Linux backend: the model folders of the
// store, read from their manifests, and the system models, and which of
// them serves a locale (the rules are in model_store.h).
//
// manifest.json, in each model folder of the store, is versioned by its
// "manifestVersion": this build writes kManifestVersion, and a manifest
// without the field is of version 1 (a PocketSphinx model, written before
// the field existed). A reader takes every version from 1 up to its own
// kManifestVersion; a manifest of a later version was written by a newer
// build, in a layout this one may not know, and its folder counts as no
// model here, like a manifest of an unknown recogniser: this build installs
// its own model in its place when asked to. A version that is no positive
// integer makes the manifest invalid. A change that older readers would
// misread raises kManifestVersion; fields older readers may ignore do not.
// (Not to be confused with a catalogue's format, which has no version.)
#ifndef ORVO_PLATFORM_LINUX_MODELS_MODEL_INDEX_H_
#define ORVO_PLATFORM_LINUX_MODELS_MODEL_INDEX_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/models/catalog.h"
#include "platform/linux/models/model_engine.h"
#include "platform/linux/models/model_store.h"

namespace orvo::models {

// The manifest's name in each model folder; no model file may have it.
inline constexpr char kManifestName[] = "manifest.json";
// The manifest version this build writes (see above).
inline constexpr int kManifestVersion = 2;
// The locale of the system models.
inline constexpr char kSystemLocale[] = "en-US";

// A model found on disk, paths relative to `root`.
struct ModelOnDisk {
  ModelEngine engine = ModelEngine::kPocketSphinx;
  std::string locale;
  std::string root;
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
  std::optional<int> sampleRate;
  std::string name;
  std::string modelFolder;  // kVosk, relative to root; empty: root
  // The files the manifest lists, present with these sizes.
  std::vector<PinnedFile> modelFiles;
  bool inStore = false;
};

// The folder that holds the model's files: for Vosk, <root>/<modelFolder>.
std::string modelDirOf(const ModelOnDisk& m);

// "<locale> 的模型 <name>" (without a name: "<locale> 的模型").
std::string modelLabel(const std::string& locale, const std::string& name);

// The model with absolute paths and its description.
InstalledModel toInstalled(const ModelOnDisk& m);

// The names in a folder, without "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> listFolder(const std::string& dir);

// Complete models in the store, by folder name order.
std::vector<ModelOnDisk> storeModels(const std::string& storeDir);

// Whether an installed model serves the catalogue entry of its locale (any
// model serves a locale without an entry, `entry` null).
bool servesEntry(const ModelOnDisk& m, const CatalogEntry* entry);

// The model that serves `locale` among the system models and `inStore`
// (the store's model of the locale, if any): the first of the system Vosk
// model, the store's model and the Debian model that serves the entry,
// Vosk ones before PocketSphinx ones.
std::optional<ModelOnDisk> chooseModel(const ModelStoreConfig& config,
                                       const std::string& locale,
                                       const CatalogEntry* entry,
                                       std::optional<ModelOnDisk> inStore);

// chooseModel() with the store's model of `locale`.
std::optional<ModelOnDisk> findModel(const ModelStoreConfig& config,
                                     const std::string& locale,
                                     const CatalogEntry* entry);

// The text of a file of the store (a manifest, the reservations): indented
// JSON; invalid UTF-8 is replaced.
std::string dumpJson(const nlohmann::json& value);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_MODEL_INDEX_H_
