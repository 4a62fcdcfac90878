/*
 * Answers which speech models are installed, offered by the catalogue or reserved, and hands out
 * requests that install missing ones. A lookup first finds the locale's catalogue entry, then
 * passes it with the configuration to the model index, which decides whether a model on disk
 * serves that entry. The catalogue is loaded on first use and kept for the life of the ModelStore,
 * while the results of the disk lookups are not kept between calls. Reservations live in a JSON
 * file that is read again for each call and changed under a lock file.
 */
#include "platform/linux/models/model_store.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "locale/locale_id.h"
#include "platform/linux/models/catalog.h"
#include "platform/linux/models/downloader.h"
#include "platform/linux/models/file_tree.h"
#include "platform/linux/models/locale_tags.h"
#include "platform/linux/models/model_index.h"
#include "platform/linux/models/model_installer.h"
#include "platform/linux/models/path_lock.h"
#include "platform/linux/sphinx/sphinx_library.h"
#include "posix/file_io.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using posix::readSmallFile;

constexpr char kAppFolder[] = "orvo-speech-transcriber";
constexpr char kReservationsName[] = "reservations.json";
constexpr std::size_t kMaxReservations = 10;
constexpr std::size_t kMaxReservationsBytes = 1 << 20;

// A value that does not start with "/" counts as unset, so XDG_DATA_HOME=data gives the fallback
// and no path depends on the working directory.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : fallback;
}

// Yields an empty list when the file can't be read or isn't a JSON array; elements that aren't
// strings are skipped.
std::vector<std::string> readReservations(const std::string& storeDir) {
  std::vector<std::string> out;
  std::optional<std::string> text =
      readSmallFile(joinPath(storeDir, kReservationsName), kMaxReservationsBytes);
  if (!text) return out;
  // With exceptions turned off, malformed text gives a discarded value, which fails the is_array()
  // test below.
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const json& item : doc) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void initializeModelStoreLibraries() {
  initializeDownloads();
  sphinx::installSilentLog();
}

ModelStoreConfig ModelStoreConfig::fromEnvironment() {
  std::string home = envOr("HOME", "");
  ModelStoreConfig config;
  // HOME=/home/u alone gives /home/u/.local/share here. With neither variable usable the result is
  // empty and storeDir stays empty, which reserve() and installationRequest() report as an error.
  std::string data = envOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  std::string conf = envOr("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  if (!data.empty()) {
    config.storeDir = joinPath(joinPath(data, kAppFolder), "models");
  }
  if (!conf.empty()) {
    config.userCatalogPath = joinPath(joinPath(conf, kAppFolder), "catalog.json");
  }
  return config;
}

struct ModelStore::Impl {
  ModelStoreConfig config;
  ModelValidator validate;
  // Unset until entries() runs, so a catalogue that loads with no entries is not loaded again. It
  // is not replaced afterwards, which keeps the pointers from find() valid.
  std::optional<std::vector<CatalogEntry>> catalog;

  const std::vector<CatalogEntry>& entries() {
    if (!catalog) catalog = loadCatalog(config.userCatalogPath);
    return *catalog;
  }

  // Returns the first entry whose normalised locale matches, or nullptr. The pointer refers into
  // `catalog`.
  const CatalogEntry* find(const std::string& locale) {
    std::string key = normalizedLowerLocaleId(locale);
    for (const CatalogEntry& e : entries()) {
      if (normalizedLowerLocaleId(e.locale) == key) return &e;
    }
    return nullptr;
  }
};

ModelStore::ModelStore(ModelStoreConfig config, ModelValidator validate)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->validate = std::move(validate);
}

ModelStore::~ModelStore() = default;

std::vector<Locale> ModelStore::installedLocales() {
  std::vector<Locale> out;
  // Skips a locale already listed under another spelling; the first spelling added stays.
  auto add = [&out](const std::string& locale) {
    std::string key = normalizedLowerLocaleId(locale);
    if (std::none_of(out.begin(), out.end(),
                     [&](const Locale& l) { return normalizedLowerLocaleId(l.identifier) == key; })) {
      out.push_back(Locale{locale});
    }
  };
  std::vector<ModelOnDisk> stored = storeModels(impl_->config.storeDir);
  std::string systemKey = normalizedLowerLocaleId(kSystemLocale);
  // The store's own model of the system locale competes with the system models, so it is looked up
  // first and handed to chooseModel().
  auto storedSystem = std::find_if(stored.begin(), stored.end(), [&](const ModelOnDisk& m) {
    return normalizedLowerLocaleId(m.locale) == systemKey;
  });
  std::optional<ModelOnDisk> inStore;
  if (storedSystem != stored.end()) inStore = *storedSystem;
  if (std::optional<ModelOnDisk> m = chooseModel(
          impl_->config, kSystemLocale, impl_->find(kSystemLocale), inStore)) {
    add(m->locale);
  }
  for (const ModelOnDisk& m : stored) {
    // The entry is null for a stored model that the catalogue doesn't list. If the system locale
    // was added above, its stored model adds no second item.
    if (servesEntry(m, impl_->find(m.locale))) add(m.locale);
  }
  return out;
}

// Installed locales come first, so their spelling wins over the catalogue's for the same locale.
std::vector<Locale> ModelStore::supportedLocales() {
  std::vector<Locale> out = installedLocales();
  // One lookup per entry: a catalogue of many thousand entries stays fast.
  std::unordered_set<std::string> seen;
  for (const Locale& l : out) seen.insert(normalizedLowerLocaleId(l.identifier));
  for (const CatalogEntry& e : impl_->entries()) {
    // insert() reports false for a key already seen, which drops installed locales and repeated
    // catalogue entries alike.
    if (seen.insert(normalizedLowerLocaleId(e.locale)).second) out.push_back(Locale{e.locale});
  }
  return out;
}

// The result carries the spelling from supportedLocales(), not the caller's.
std::optional<Locale> ModelStore::equivalentSupported(const Locale& locale) {
  std::vector<std::string> candidates;
  for (const Locale& l : supportedLocales()) candidates.push_back(l.identifier);
  std::optional<std::string> match = equivalentTag(locale.identifier, candidates);
  if (!match) return std::nullopt;
  return Locale{*match};
}

// The disk is asked before the catalogue, so an installed model without an entry still counts as
// kInstalled.
AssetStatus ModelStore::status(const Locale& locale) {
  const CatalogEntry* entry = impl_->find(locale.identifier);
  if (findModel(impl_->config, locale.identifier, entry)) return AssetStatus::kInstalled;
  if (entry != nullptr) return AssetStatus::kSupported;
  return AssetStatus::kUnsupported;
}

std::vector<Locale> ModelStore::reservedLocales() {
  std::vector<Locale> out;
  if (impl_->config.storeDir.empty()) return out;
  for (std::string& l : readReservations(impl_->config.storeDir)) {
    out.push_back(Locale{std::move(l)});
  }
  return out;
}

StatusOr<bool> ModelStore::reserve(const Locale& locale) {
  const std::string& dir = impl_->config.storeDir;
  if (dir.empty()) return Status::Error("无法确定模型文件夹：未设置 HOME");
  std::string tag = normalizeLocaleId(locale.identifier);
  if (!isStoreLocaleTag(tag)) return false;
  // The folder must exist before the lock file can be created in it.
  Status made = makeDirs(dir);
  if (!made.ok()) return made;
  StatusOr<PathLock> lock = PathLock::acquire(joinPath(dir, ".lock-store"));
  if (!lock.ok()) return lock.status();
  // Read under the lock: two processes adding at once would otherwise start from the same list,
  // and the later write would lose the earlier one's locale.
  std::vector<std::string> list = readReservations(dir);
  std::string key = normalizedLowerLocaleId(tag);
  bool present = std::any_of(list.begin(), list.end(), [&](const std::string& l) {
    return normalizedLowerLocaleId(l) == key;
  });
  // With 10 locales listed, a new one gives false and one already present gives true, both without
  // writing; with 9, a new one is written as the tenth.
  StatusOr<bool> result = present || list.size() < kMaxReservations;
  if (!present && list.size() < kMaxReservations) {
    list.push_back(tag);
    Status written =
        writeFileAtomically(joinPath(dir, kReservationsName), dumpJson(json(list)));
    // A failed write replaces the result but does not return here, so the lock is still released
    // below.
    if (!written.ok()) result = written;
  }
  lock.value().release(true);
  return result;
}

// Success with a null pointer means there is nothing to install. That test comes before the one
// for a missing entry, so an installed model the catalogue doesn't list is no error.
StatusOr<std::unique_ptr<AssetInstallationRequest>>
ModelStore::installationRequest(const Locale& locale) {
  const CatalogEntry* entry = impl_->find(locale.identifier);
  if (findModel(impl_->config, locale.identifier, entry)) {
    return std::unique_ptr<AssetInstallationRequest>();
  }
  if (entry == nullptr) {
    return Status::Error("没有可下载的模型：" + normalizeLocaleId(locale.identifier));
  }
  if (impl_->config.storeDir.empty()) {
    return Status::Error("无法确定模型文件夹：未设置 HOME");
  }
  return makeInstallationRequest(impl_->config, *entry, impl_->validate);
}

// Uses the same lookup as status(), so both judge a locale by the same rule.
StatusOr<InstalledModel> ModelStore::installedModel(const Locale& locale) {
  std::optional<ModelOnDisk> m =
      findModel(impl_->config, locale.identifier, impl_->find(locale.identifier));
  if (!m) {
    return Status::Error("模型未安装：" + normalizeLocaleId(locale.identifier));
  }
  return toInstalled(*m);
}

}  // namespace orvo::models
