/*
 * Finds the speech models present on disk and picks the one that serves a locale. Store folders
 * pass through readModelFolder(), which turns a manifest into a ModelOnDisk or rejects the folder
 * as a whole; system models are built from configured paths, without a manifest. Both kinds must
 * pass partsPresent() before they count. chooseModel() then ranks them against the catalogue
 * entry, and toInstalled() turns a chosen model into the paths and sample rate handed to callers.
 * Nothing is cached, so each call looks at the disk again.
 */
#include "platform/linux/models/model_index.h"

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "locale/locale_id.h"
#include "platform/linux/models/file_tree.h"
#include "platform/linux/models/locale_tags.h"
#include "platform/linux/models/model_files.h"
#include "posix/file_io.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using posix::fileSize;
using posix::readSmallFile;

constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The rule of model_index.h: no "manifestVersion" is version 1; a version
// from 1 to kManifestVersion is read; a later one, or one that is no
// positive integer, is not.
bool readableManifestVersion(const json& manifest) {
  auto it = manifest.find("manifestVersion");
  if (it == manifest.end()) return true;
  if (!it->is_number_integer()) return false;
  // Read as 64 bits before the comparison: as an int, 4294967298 could wrap to 2 and pass. 2.0 is
  // refused above, since JSON floats are not integers.
  const auto version = it->get<std::int64_t>();
  return version >= 1 && version <= kManifestVersion;
}

bool voskFilesPresent(const std::string& dir) {
  return std::all_of(std::begin(kVoskRequiredFiles), std::end(kVoskRequiredFiles),
                     [&](const char* f) { return isRegularFile(joinPath(dir, f)); });
}

// Whether the model's parts are there, and every listed file has its
// size: a cheap test (no checksums) that catches a truncated or partly
// deleted model.
bool partsPresent(const ModelOnDisk& m) {
  // Listed paths are relative to the model's own folder for Vosk and to the root for PocketSphinx,
  // as the installer writes them.
  std::string base = m.engine == ModelEngine::kVosk ? modelDirOf(m) : m.root;
  for (const PinnedFile& f : m.modelFiles) {
    // A missing file has no size and so differs too. An empty list passes, which leaves system
    // models and manifests without "modelFiles" to the checks below.
    if (fileSize(joinPath(base, f.path)) != f.size) return false;
  }
  if (m.engine == ModelEngine::kVosk) return voskFilesPresent(base);
  return isDirectory(joinPath(m.root, m.acousticModel)) &&
         isRegularFile(joinPath(m.root, m.languageModel)) &&
         isRegularFile(joinPath(m.root, m.dictionary));
}

std::string describe(const ModelOnDisk& m) {
  std::string text = modelLabel(m.locale, m.name);
  // A store model shows its root, the whole folder to delete for a new download. A system model
  // gets no such advice.
  if (m.inStore) {
    return text + "，模型文件夹：" + m.root + "（模型损坏时删除该文件夹，下次使用时会重新下载）";
  }
  return text + "，系统模型文件夹：" + modelDirOf(m);
}

// The engine keeps its default, PocketSphinx, and the sample rate stays unset, so toInstalled()
// reads it from the acoustic model.
std::optional<ModelOnDisk> systemSphinxModel(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  ModelOnDisk m;
  m.locale = kSystemLocale;
  m.root = dir;
  m.acousticModel = "en-us";
  m.languageModel = "en-us.lm.bin";
  m.dictionary = "cmudict-en-us.dict";
  if (!partsPresent(m)) return std::nullopt;
  return m;
}

// Trailing slashes go first, or "/opt/models/abc/" would give an empty name instead of "abc". The
// path "/" still gives an empty one.
std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<ModelOnDisk> systemVoskModel(const std::vector<std::string>& dirs) {
  // The order of `dirs` is the preference: the first complete folder wins, and its last path
  // component becomes the name that servesEntry() compares.
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    ModelOnDisk m;
    m.engine = ModelEngine::kVosk;
    m.locale = kSystemLocale;
    m.root = dir;
    m.sampleRate = 16000;
    m.name = lastPathComponent(dir);
    if (partsPresent(m)) return m;
  }
  return std::nullopt;
}

// All or nothing: one malformed item rejects the list, and with it the model, since skipping it
// would leave a file unchecked. A size of -5 or 12.0 is refused because neither is parsed as an
// unsigned integer.
std::optional<std::vector<PinnedFile>> readPinnedFiles(const json& list) {
  std::vector<PinnedFile> out;
  if (!list.is_array()) return std::nullopt;
  for (const json& f : list) {
    if (!f.is_object()) return std::nullopt;
    auto path = f.find("path");
    auto size = f.find("size");
    auto sha = f.find("sha256");
    if (path == f.end() || !path->is_string() || size == f.end() ||
        !size->is_number_unsigned() || sha == f.end() || !sha->is_string() ||
        !isSafeRelativePath(path->get<std::string>())) {
      return std::nullopt;
    }
    out.push_back({path->get<std::string>(), size->get<std::uint64_t>(),
                   sha->get<std::string>()});
  }
  return out;
}

// The model in `folder` when its manifest is valid, names the folder's
// locale and its parts exist.
std::optional<ModelOnDisk> readModelFolder(const std::string& folder,
                                           const std::string& folderName) {
  std::optional<std::string> text =
      readSmallFile(joinPath(folder, kManifestName), kMaxManifestBytes);
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is no object and fails the
  // next test.
  json manifest = json::parse(*text, nullptr, false);
  if (!manifest.is_object() || !readableManifestVersion(manifest)) return std::nullopt;
  ModelOnDisk m;
  m.root = folder;
  m.inStore = true;
  // Returns false both for a missing key and for one that is no string, leaving `out` as it was.
  // Optional keys are therefore tested with contains() first, so that only a wrong type rejects
  // the manifest.
  auto text_at = [&](const char* key, std::string& out) {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string engine = "pocketsphinx";
  if (manifest.contains("engine") && !text_at("engine", engine)) return std::nullopt;
  if (engine == "vosk") {
    m.engine = ModelEngine::kVosk;
  } else if (engine != "pocketsphinx") {
    return std::nullopt;  // a recogniser this build does not know
  }
  // A folder renamed or copied to another locale is not taken for that locale's model. The model
  // keeps the manifest's spelling, not the folder's.
  if (!text_at("locale", m.locale) || normalizedLowerLocaleId(m.locale) != normalizedLowerLocaleId(folderName)) {
    return std::nullopt;
  }
  if (manifest.contains("name") && !text_at("name", m.name)) return std::nullopt;
  if (m.engine == ModelEngine::kVosk) {
    // servesEntry() tells Vosk models apart by name, so one without a name could not be matched to
    // its entry.
    if (m.name.empty()) return std::nullopt;
    if (manifest.contains("modelFolder") &&
        (!text_at("modelFolder", m.modelFolder) ||
         !isSafeRelativePath(m.modelFolder))) {
      return std::nullopt;
    }
  } else {
    for (auto [key, field] :
         {std::pair{"acousticModel", &ModelOnDisk::acousticModel},
          std::pair{"languageModel", &ModelOnDisk::languageModel},
          std::pair{"dictionary", &ModelOnDisk::dictionary}}) {
      // These paths are joined to the root later, so they must be safe relative paths.
      if (!text_at(key, m.*field) || !isSafeRelativePath(m.*field)) {
        return std::nullopt;
      }
    }
  }
  if (auto it = manifest.find("modelFiles"); it != manifest.end()) {
    std::optional<std::vector<PinnedFile>> files = readPinnedFiles(*it);
    if (!files) return std::nullopt;
    m.modelFiles = std::move(*files);
  }
  // A rate that is no integer is ignored, not an error: toInstalled() then finds one itself.
  if (auto it = manifest.find("sampleRate");
      it != manifest.end() && it->is_number_integer()) {
    m.sampleRate = it->get<int>();
  }
  // Comes last because it needs the engine, the folder and the file list filled in.
  if (!partsPresent(m)) return std::nullopt;
  return m;
}

std::optional<ModelOnDisk> findStoreModel(const std::string& storeDir,
                                          const std::string& locale) {
  if (storeDir.empty()) return std::nullopt;
  std::string key = normalizedLowerLocaleId(locale);
  // The folder is searched for, not opened by name, because its spelling may differ from `locale`
  // in letter case.
  for (const std::string& name : listFolder(storeDir)) {
    // Names with a leading dot are the installer's locks and temporary folders.
    if (name.front() == '.' || normalizedLowerLocaleId(name) != key || !isStoreLocaleTag(name)) {
      continue;
    }
    std::string folder = joinPath(storeDir, name);
    if (!isDirectory(folder)) continue;
    // A folder without a usable model does not end the search: another spelling of the locale may
    // hold one.
    if (std::optional<ModelOnDisk> m = readModelFolder(folder, name)) return m;
  }
  return std::nullopt;
}

}  // namespace

std::string modelDirOf(const ModelOnDisk& m) {
  return m.modelFolder.empty() ? m.root : joinPath(m.root, m.modelFolder);
}

std::string modelLabel(const std::string& locale, const std::string& name) {
  return locale + " 的模型" + (name.empty() ? "" : " " + name);
}

InstalledModel toInstalled(const ModelOnDisk& m) {
  InstalledModel out;
  out.engine = m.engine;
  out.locale = m.locale;
  out.name = m.name;
  out.description = describe(m);
  if (m.engine == ModelEngine::kVosk) {
    out.modelDir = modelDirOf(m);
    out.sampleRate = m.sampleRate.value_or(16000);
    return out;
  }
  out.acousticModelDir = joinPath(m.root, m.acousticModel);
  out.languageModelPath = joinPath(m.root, m.languageModel);
  out.dictionaryPath = joinPath(m.root, m.dictionary);
  // feat.params is read only when the model carries no rate. Without a fallback, readSampleRate()
  // then ends at 8000 or 16000.
  out.sampleRate = m.sampleRate ? *m.sampleRate
                                : readSampleRate(out.acousticModelDir, std::nullopt);
  return out;
}

std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir() gives no fixed order. Sorting makes the first match in findStoreModel() the same on
  // each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Lists folders, not locales: where "zh-CN" and "zh-cn" both hold models, both are returned, while
// findStoreModel() stops at the first.
std::vector<ModelOnDisk> storeModels(const std::string& storeDir) {
  std::vector<ModelOnDisk> out;
  if (storeDir.empty()) return out;
  for (const std::string& name : listFolder(storeDir)) {
    if (name.front() == '.' || !isStoreLocaleTag(name)) continue;
    std::string folder = joinPath(storeDir, name);
    if (!isDirectory(folder)) continue;
    if (std::optional<ModelOnDisk> m = readModelFolder(folder, name)) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

bool servesEntry(const ModelOnDisk& m, const CatalogEntry* entry) {
  if (entry == nullptr) return true;
  if (m.engine != entry->engine) return false;
  // For PocketSphinx the same engine is enough. A Vosk model must also have the entry's name, so a
  // differently named one does not count as installed for it.
  return m.engine != ModelEngine::kVosk || m.name == entry->name;
}

std::optional<ModelOnDisk> chooseModel(const ModelStoreConfig& config,
                                       const std::string& locale,
                                       const CatalogEntry* entry,
                                       std::optional<ModelOnDisk> inStore) {
  // Candidates are added in order of preference, and the loop below takes the first that serves
  // the entry. Take en-US with a system Vosk model, a PocketSphinx model in the store and the
  // system PocketSphinx one: a PocketSphinx entry passes over the first and gets the store's,
  // while a null entry gets the system Vosk model.
  std::vector<ModelOnDisk> candidates;
  // System models are considered for en-US alone; another locale, even en-GB, has just the store's
  // model.
  bool system = normalizedLowerLocaleId(locale) == normalizedLowerLocaleId(kSystemLocale);
  if (system) {
    if (std::optional<ModelOnDisk> m = systemVoskModel(config.systemVoskModelDirs)) {
      candidates.push_back(std::move(*m));
    }
  }
  if (inStore) candidates.push_back(std::move(*inStore));
  if (system) {
    if (std::optional<ModelOnDisk> m = systemSphinxModel(config.systemModelDir)) {
      candidates.push_back(std::move(*m));
    }
  }
  // The partition must be stable to keep that order within each engine.
  std::stable_partition(candidates.begin(), candidates.end(), [](const ModelOnDisk& m) {
    return m.engine == ModelEngine::kVosk;
  });
  for (ModelOnDisk& m : candidates) {
    if (servesEntry(m, entry)) return std::move(m);
  }
  return std::nullopt;
}

std::optional<ModelOnDisk> findModel(const ModelStoreConfig& config,
                                     const std::string& locale,
                                     const CatalogEntry* entry) {
  return chooseModel(config, locale, entry, findStoreModel(config.storeDir, locale));
}

std::string dumpJson(const json& value) {
  // The default error handler would throw on invalid UTF-8, which a name or path may contain.
  return value.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace orvo::models
