#include "platform/linux/models/model_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "platform/linux/models/catalog.h"
#include "platform/linux/models/downloader.h"
#include "platform/linux/models/file_util.h"
#include "platform/linux/models/locale_tags.h"
#include "platform/linux/models/model_files.h"
#include "platform/linux/models/unpack.h"

namespace orvo::models {
namespace {

using nlohmann::json;

constexpr char kAppFolder[] = "orvo-speech-transcriber";
constexpr char kManifestName[] = "manifest.json";
constexpr char kReservationsName[] = "reservations.json";
constexpr char kSystemLocale[] = "en-US";
constexpr std::size_t kMaxReservations = 10;
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// Shares of the progress fraction: the downloads, then each later step.
constexpr double kDownloadShare = 0.9;
constexpr double kUnpackedFraction = 0.95;
constexpr double kConvertedFraction = 0.97;
constexpr double kValidatedFraction = 0.99;

std::atomic<bool> gCancelled{false};

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : fallback;
}

std::string dumpJson(const json& value) {
  return value.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A model found on disk, paths relative to `root`.
struct ModelOnDisk {
  ModelEngine engine = ModelEngine::kPocketSphinx;
  std::string locale;
  std::string root;
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
  std::optional<int> sampleRate;
};

// The files a Vosk model folder cannot do without.
constexpr const char* kVoskRequiredFiles[] = {"am/final.mdl", "conf/mfcc.conf",
                                              "conf/model.conf"};

bool voskFilesPresent(const std::string& dir) {
  return std::all_of(std::begin(kVoskRequiredFiles), std::end(kVoskRequiredFiles),
                     [&](const char* f) { return isRegularFile(joinPath(dir, f)); });
}

bool partsPresent(const ModelOnDisk& m) {
  if (m.engine == ModelEngine::kVosk) return voskFilesPresent(m.root);
  return isDirectory(joinPath(m.root, m.acousticModel)) &&
         isRegularFile(joinPath(m.root, m.languageModel)) &&
         isRegularFile(joinPath(m.root, m.dictionary));
}

InstalledModel toInstalled(const ModelOnDisk& m) {
  InstalledModel out;
  out.engine = m.engine;
  if (m.engine == ModelEngine::kVosk) {
    out.modelDir = m.root;
    out.sampleRate = m.sampleRate.value_or(16000);
    return out;
  }
  out.acousticModelDir = joinPath(m.root, m.acousticModel);
  out.languageModelPath = joinPath(m.root, m.languageModel);
  out.dictionaryPath = joinPath(m.root, m.dictionary);
  out.sampleRate = m.sampleRate ? *m.sampleRate
                                : readSampleRate(out.acousticModelDir, std::nullopt);
  return out;
}

std::optional<ModelOnDisk> systemSphinxModel(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  ModelOnDisk m{ModelEngine::kPocketSphinx, kSystemLocale, dir, "en-us",
                "en-us.lm.bin", "cmudict-en-us.dict", std::nullopt};
  if (!partsPresent(m)) return std::nullopt;
  return m;
}

std::optional<ModelOnDisk> systemVoskModel(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    ModelOnDisk m{ModelEngine::kVosk, kSystemLocale, dir, "", "", "", 16000};
    if (partsPresent(m)) return m;
  }
  return std::nullopt;
}

// The system model of en-US: the Vosk one first.
std::optional<ModelOnDisk> systemModel(const ModelStoreConfig& config) {
  if (std::optional<ModelOnDisk> m = systemVoskModel(config.systemVoskModelDirs)) {
    return m;
  }
  return systemSphinxModel(config.systemModelDir);
}

// The model in `folder` when its manifest is valid, names the folder's
// locale and its parts exist.
std::optional<ModelOnDisk> readModelFolder(const std::string& folder,
                                           const std::string& folderName) {
  std::optional<std::string> text =
      readSmallFile(joinPath(folder, kManifestName), kMaxManifestBytes);
  if (!text) return std::nullopt;
  json manifest = json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  ModelOnDisk m;
  m.root = folder;
  for (auto [key, field] : {std::pair{"locale", &ModelOnDisk::locale},
                            std::pair{"acousticModel", &ModelOnDisk::acousticModel},
                            std::pair{"languageModel", &ModelOnDisk::languageModel},
                            std::pair{"dictionary", &ModelOnDisk::dictionary}}) {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    m.*field = it->get<std::string>();
  }
  if (lowerTag(m.locale) != lowerTag(folderName) ||
      !isSafeRelativePath(m.acousticModel) || !isSafeRelativePath(m.languageModel) ||
      !isSafeRelativePath(m.dictionary)) {
    return std::nullopt;
  }
  if (auto it = manifest.find("sampleRate");
      it != manifest.end() && it->is_number_integer()) {
    m.sampleRate = it->get<int>();
  }
  if (!partsPresent(m)) return std::nullopt;
  return m;
}

// The names in a folder, without "." and "..".
std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Complete models in the store, by folder name order.
std::vector<ModelOnDisk> storeModels(const std::string& storeDir) {
  std::vector<ModelOnDisk> out;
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

std::optional<ModelOnDisk> findStoreModel(const std::string& storeDir,
                                          const std::string& locale) {
  std::string key = lowerTag(locale);
  for (ModelOnDisk& m : storeModels(storeDir)) {
    if (lowerTag(m.locale) == key) return std::move(m);
  }
  return std::nullopt;
}

std::optional<ModelOnDisk> findModel(const ModelStoreConfig& config,
                                     const std::string& locale) {
  if (lowerTag(locale) == lowerTag(kSystemLocale)) {
    if (std::optional<ModelOnDisk> m = systemModel(config)) return m;
  }
  return findStoreModel(config.storeDir, locale);
}

std::vector<std::string> readReservations(const std::string& storeDir) {
  std::vector<std::string> out;
  std::optional<std::string> text =
      readSmallFile(joinPath(storeDir, kReservationsName), kMaxManifestBytes);
  if (!text) return out;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const json& item : doc) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Progress, monotonic and readable from any thread.
class InstallProgress final : public AssetProgress {
 public:
  double fractionCompleted() const override {
    return fraction_.load(std::memory_order_relaxed);
  }
  void advanceTo(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    double current = fraction_.load(std::memory_order_relaxed);
    while (fraction > current &&
           !fraction_.compare_exchange_weak(current, fraction,
                                            std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<double> fraction_{0.0};
};

// Removes a temporary folder unless the installation committed it.
class TempFolder final {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!committed_) removeTree(path_);
  }
  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

std::string lastComponent(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One installation of one catalogue entry.
class Installer final {
 public:
  Installer(const ModelStoreConfig& config, const CatalogEntry& entry,
            const ModelValidator& validate, InstallProgress& progress)
      : config_(config), entry_(entry), validate_(validate), progress_(progress) {}

  Status run() {
    Status made = makeDirs(config_.storeDir);
    if (!made.ok()) return made;
    std::string key = lowerTag(entry_.locale);
    StatusOr<PathLock> lock =
        PathLock::acquire(joinPath(config_.storeDir, ".lock-" + key));
    if (!lock.ok()) return lock.status();
    Status result = installLocked(key);
    lock.value().release(true);
    return result;
  }

 private:
  // A verified download, its .part file still locked.
  struct Fetched {
    std::string partPath;
    PathLock lock;
  };

  Status installLocked(const std::string& key) {
    if (findModel(config_, entry_.locale)) {
      // Another process installed it while we waited for the lock.
      progress_.advanceTo(1.0);
      return Status::Ok();
    }
    removeStaleTemporaries(key);
    static std::atomic<unsigned> counter{0};
    TempFolder temp(joinPath(config_.storeDir,
                             ".tmp-" + key + "." + std::to_string(::getpid()) +
                                 "." + std::to_string(counter.fetch_add(1))));
    if (::mkdir(temp.path().c_str(), 0755) != 0) {
      return fileError("创建文件夹", temp.path(), errno);
    }
    UnpackBudget budget(entry_.limits.maxUnpackedBytes);
    Status built = entry_.isArchive() ? buildFromArchive(temp.path(), budget)
                                      : buildFromFiles(temp.path(), budget);
    if (!built.ok()) return built;
    progress_.advanceTo(kUnpackedFraction);
    Status finished = finish(temp.path());
    if (!finished.ok()) return finished;
    Status placed = moveIntoPlace(temp.path());
    if (!placed.ok()) return placed;
    temp.commit();
    progress_.advanceTo(1.0);
    return Status::Ok();
  }

  void removeStaleTemporaries(const std::string& key) {
    // We hold the locale's lock: a temporary folder of this locale belongs
    // to an installation that was killed.
    std::string prefix = ".tmp-" + key + ".";
    for (const std::string& name : listFolder(config_.storeDir)) {
      if (name.rfind(prefix, 0) == 0) removeTree(joinPath(config_.storeDir, name));
    }
  }

  void reportDownload(std::size_t index, std::uint64_t have,
                      std::optional<std::uint64_t> total) {
    done_[index] = have;
    if (total) totals_[index] = *total;
    std::uint64_t done = 0;
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < done_.size(); ++i) {
      done += done_[i];
      all += totals_[i];
    }
    if (all > 0) {
      progress_.advanceTo(kDownloadShare * static_cast<double>(done) /
                          static_cast<double>(all));
    }
  }

  StatusOr<Fetched> fetch(std::size_t index, const std::string& url,
                          const std::string& sha256,
                          std::optional<std::uint64_t> size,
                          const std::string& shownName) {
    std::string partPath = joinPath(config_.storeDir, sha256 + ".part");
    StatusOr<PathLock> lock = PathLock::acquire(partPath);
    if (!lock.ok()) return lock.status();
    DownloadJob job;
    job.url = url;
    job.expectedSize = size;
    job.limits = entry_.limits;
    job.caFile = config_.caFile;
    job.cancelled = &gCancelled;
    job.onProgress = [this, index](std::uint64_t have,
                                   std::optional<std::uint64_t> total) {
      reportDownload(index, have, total);
    };
    Status downloaded = downloadToFile(job, lock.value().fd());
    if (!downloaded.ok()) {
      // Received bytes stay for the next run to resume; an empty file is
      // no help to it.
      if (fileSize(partPath).value_or(0) == 0) lock.value().release(true);
      return downloaded;
    }
    // Nothing downloaded is used before its size and checksum match.
    std::optional<std::uint64_t> actual = fileSize(partPath);
    if (size && actual != size) {
      lock.value().release(true);
      return Status::Error("校验失败：" + shownName + " 的大小不符（应为 " +
                           std::to_string(*size) + " 字节，实为 " +
                           std::to_string(actual.value_or(0)) + " 字节）");
    }
    StatusOr<std::string> digest = sha256OfFile(partPath);
    if (!digest.ok()) return digest.status();
    if (digest.value() != sha256) {
      lock.value().release(true);
      return Status::Error("校验失败：" + shownName + " 的 SHA-256 不符");
    }
    reportDownload(index, actual.value_or(0), actual);
    return Fetched{partPath, std::move(lock.value())};
  }

  Status buildFromArchive(const std::string& temp, UnpackBudget& budget) {
    done_.assign(1, 0);
    totals_.assign(1, entry_.size.value_or(0));
    std::string name = lastComponent(entry_.url);
    // A URL that ends in "/" names no file: the message shows the URL.
    if (name.empty()) name = entry_.url;
    StatusOr<Fetched> fetched = fetch(0, entry_.url, entry_.sha256, entry_.size, name);
    if (!fetched.ok()) return fetched.status();
    UnpackOptions options{&budget, &gCancelled, nullptr};
    Status unpacked = unpackArchive(fetched.value().partPath, temp, options);
    // A verified archive that cannot be installed would fail the same way
    // again: it is not kept either.
    fetched.value().lock.release(true);
    downloaded_.push_back({name, entry_.url, entry_.sha256});
    return unpacked;
  }

  Status buildFromFiles(const std::string& temp, UnpackBudget& budget) {
    const std::vector<CatalogFile>& files = entry_.files;
    done_.assign(files.size(), 0);
    totals_.assign(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      totals_[i] = files[i].size.value_or(0);
    }
    // Downloads first (each file verified), then assembly: a file whose
    // checksum appears twice is downloaded once.
    std::map<std::string, Fetched> fetched;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const CatalogFile& f = files[i];
      if (fetched.count(f.sha256)) {
        reportDownload(i, f.size.value_or(0), f.size);
        continue;
      }
      StatusOr<Fetched> one = fetch(i, f.url, f.sha256, f.size, f.path);
      if (!one.ok()) return one.status();
      fetched.emplace(f.sha256, std::move(one.value()));
      downloaded_.push_back({f.path, f.url, f.sha256});
    }
    progress_.advanceTo(kDownloadShare);

    UnpackOptions options{&budget, &gCancelled, nullptr};
    std::map<std::string, std::vector<const CatalogFile*>> groups;
    for (const CatalogFile& f : files) {
      if (!f.concatenateInto.empty()) groups[f.concatenateInto].push_back(&f);
    }
    for (const CatalogFile& f : files) {
      std::vector<const CatalogFile*> parts;
      if (f.concatenateInto.empty()) {
        parts.push_back(&f);
      } else if (groups[f.concatenateInto].front() == &f) {
        parts = groups[f.concatenateInto];
        std::sort(parts.begin(), parts.end(),
                  [](const CatalogFile* a, const CatalogFile* b) {
                    return a->partIndex < b->partIndex;
                  });
      } else {
        continue;  // assembled with the group's first part
      }
      std::string target = joinPath(temp, f.target());
      Status folders = makeDirs(target.substr(0, target.rfind('/')));
      if (!folders.ok()) return folders;
      std::vector<std::string> sources;
      for (const CatalogFile* p : parts) sources.push_back(fetched.at(p->sha256).partPath);
      Status assembled;
      if (f.gzip) {
        assembled = gunzipFiles(sources, target, options);
      } else if (parts.size() > 1 || usedAgain(files, f)) {
        assembled = concatenateFiles(sources, target);
      } else {
        // The verified file itself becomes the model's file.
        if (::rename(sources[0].c_str(), target.c_str()) != 0) {
          assembled = fileError("移动文件", target, errno);
        } else {
          fetched.at(f.sha256).lock.release(false);
          fetched.erase(f.sha256);
        }
      }
      if (!assembled.ok()) return assembled;
      if (gCancelled.load()) return Status::Error("安装已取消");
    }
    for (auto& [sha, one] : fetched) one.lock.release(true);
    return Status::Ok();
  }

  // Whether another file of the entry needs the same download.
  static bool usedAgain(const std::vector<CatalogFile>& files,
                        const CatalogFile& f) {
    return std::count_if(files.begin(), files.end(), [&](const CatalogFile& o) {
             return o.sha256 == f.sha256;
           }) > 1;
  }

  Status finish(const std::string& temp) {
    ModelOnDisk model{ModelEngine::kPocketSphinx, entry_.locale,
                      temp,                       entry_.acousticModel,
                      entry_.languageModel,       entry_.dictionary,
                      std::nullopt};
    for (const std::string* part :
         {&entry_.acousticModel, &entry_.languageModel, &entry_.dictionary}) {
      std::string path = joinPath(temp, *part);
      bool present = part == &entry_.acousticModel ? isDirectory(path)
                                                   : isRegularFile(path);
      if (!present) return Status::Error("模型缺少文件：" + *part);
    }
    std::string lmPath = joinPath(temp, entry_.languageModel);
    if (isArpaLanguageModel(lmPath)) {
      std::string binary = entry_.languageModel;
      std::size_t slash = binary.rfind('/');
      std::size_t dot = binary.rfind('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        binary.erase(dot);
      }
      binary += ".lm.bin";
      if (binary == entry_.dictionary) binary += ".lm.bin";
      Status converted = convertArpaToBinary(lmPath, joinPath(temp, binary));
      if (!converted.ok()) return converted;
      ::unlink(lmPath.c_str());
      model.languageModel = binary;
    }
    progress_.advanceTo(kConvertedFraction);
    model.sampleRate =
        readSampleRate(joinPath(temp, model.acousticModel), entry_.sampleRate);
    if (validate_) {
      Status valid = validate_(toInstalled(model));
      if (!valid.ok()) return valid;
    }
    progress_.advanceTo(kValidatedFraction);

    json files = json::array();
    for (const Downloaded& d : downloaded_) {
      files.push_back({{"path", d.name}, {"url", d.url}, {"sha256", d.sha256}});
    }
    json manifest = {{"locale", entry_.locale},
                     {"acousticModel", model.acousticModel},
                     {"languageModel", model.languageModel},
                     {"dictionary", model.dictionary},
                     {"sampleRate", *model.sampleRate},
                     {"source", entry_.source},
                     {"license", entry_.license},
                     {"files", files}};
    return writeFileAtomically(joinPath(temp, kManifestName), dumpJson(manifest));
  }

  Status moveIntoPlace(const std::string& temp) {
    // A folder of the locale that is no complete model (damaged by hand):
    // moved aside first, so the rename below cannot fail on it.
    std::string key = lowerTag(entry_.locale);
    for (const std::string& name : listFolder(config_.storeDir)) {
      if (name.front() != '.' && lowerTag(name) == key) {
        std::string aside = temp + ".old";
        if (::rename(joinPath(config_.storeDir, name).c_str(), aside.c_str()) == 0) {
          removeTree(aside);
        }
      }
    }
    std::string target = joinPath(config_.storeDir, entry_.locale);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return fileError("安装模型到", target, errno);
    }
    int dir = ::open(config_.storeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return Status::Ok();
  }

  struct Downloaded {
    std::string name;
    std::string url;
    std::string sha256;
  };

  const ModelStoreConfig& config_;
  const CatalogEntry& entry_;
  const ModelValidator& validate_;
  InstallProgress& progress_;
  std::vector<std::uint64_t> done_;
  std::vector<std::uint64_t> totals_;
  std::vector<Downloaded> downloaded_;
};

class StoreInstallationRequest final : public AssetInstallationRequest {
 public:
  StoreInstallationRequest(ModelStoreConfig config, CatalogEntry entry,
                           ModelValidator validate)
      : config_(std::move(config)),
        entry_(std::move(entry)),
        validate_(std::move(validate)),
        progress_(std::make_shared<InstallProgress>()) {}

  std::shared_ptr<const AssetProgress> progress() const override {
    return progress_;
  }

  Status downloadAndInstall() override {
    if (gCancelled.load()) return Status::Error("下载已取消");
    return Installer(config_, entry_, validate_, *progress_).run();
  }

 private:
  ModelStoreConfig config_;
  CatalogEntry entry_;
  ModelValidator validate_;
  std::shared_ptr<InstallProgress> progress_;
};

}  // namespace

void initializeModelStoreLibraries() {
  initializeDownloads();
  err_set_logfp(nullptr);
}

void cancelModelInstallations() { gCancelled.store(true); }

ModelStoreConfig ModelStoreConfig::fromEnvironment() {
  std::string home = envOr("HOME", "");
  ModelStoreConfig config;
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
  std::optional<std::vector<CatalogEntry>> catalog;

  const std::vector<CatalogEntry>& entries() {
    if (!catalog) catalog = loadCatalog(config.userCatalogPath);
    return *catalog;
  }

  const CatalogEntry* find(const std::string& locale) {
    std::string key = lowerTag(locale);
    for (const CatalogEntry& e : entries()) {
      if (lowerTag(e.locale) == key) return &e;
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
  auto add = [&out](const std::string& locale) {
    std::string key = lowerTag(locale);
    if (std::none_of(out.begin(), out.end(),
                     [&](const Locale& l) { return lowerTag(l.identifier) == key; })) {
      out.push_back(Locale{locale});
    }
  };
  if (systemModel(impl_->config)) add(kSystemLocale);
  if (!impl_->config.storeDir.empty()) {
    for (const ModelOnDisk& m : storeModels(impl_->config.storeDir)) add(m.locale);
  }
  return out;
}

std::vector<Locale> ModelStore::supportedLocales() {
  std::vector<Locale> out = installedLocales();
  // One lookup per entry: a catalogue of many thousand entries stays fast.
  std::unordered_set<std::string> seen;
  for (const Locale& l : out) seen.insert(lowerTag(l.identifier));
  for (const CatalogEntry& e : impl_->entries()) {
    if (seen.insert(lowerTag(e.locale)).second) out.push_back(Locale{e.locale});
  }
  return out;
}

std::optional<Locale> ModelStore::equivalentSupported(const Locale& locale) {
  std::vector<std::string> candidates;
  for (const Locale& l : supportedLocales()) candidates.push_back(l.identifier);
  std::optional<std::string> match = equivalentTag(locale.identifier, candidates);
  if (!match) return std::nullopt;
  return Locale{*match};
}

AssetStatus ModelStore::status(const Locale& locale) {
  if (findModel(impl_->config, locale.identifier)) return AssetStatus::kInstalled;
  if (impl_->find(locale.identifier)) return AssetStatus::kSupported;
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
  std::string tag = normalizeTag(locale.identifier);
  if (!isStoreLocaleTag(tag)) return false;
  Status made = makeDirs(dir);
  if (!made.ok()) return made;
  StatusOr<PathLock> lock = PathLock::acquire(joinPath(dir, ".lock-store"));
  if (!lock.ok()) return lock.status();
  std::vector<std::string> list = readReservations(dir);
  std::string key = lowerTag(tag);
  bool present = std::any_of(list.begin(), list.end(), [&](const std::string& l) {
    return lowerTag(l) == key;
  });
  StatusOr<bool> result = present || list.size() < kMaxReservations;
  if (!present && list.size() < kMaxReservations) {
    list.push_back(tag);
    Status written =
        writeFileAtomically(joinPath(dir, kReservationsName), dumpJson(json(list)));
    if (!written.ok()) result = written;
  }
  lock.value().release(true);
  return result;
}

StatusOr<std::unique_ptr<AssetInstallationRequest>>
ModelStore::installationRequest(const Locale& locale) {
  if (findModel(impl_->config, locale.identifier)) {
    return std::unique_ptr<AssetInstallationRequest>();
  }
  const CatalogEntry* entry = impl_->find(locale.identifier);
  if (entry == nullptr) {
    return Status::Error("没有可下载的模型：" + normalizeTag(locale.identifier));
  }
  if (impl_->config.storeDir.empty()) {
    return Status::Error("无法确定模型文件夹：未设置 HOME");
  }
  return std::unique_ptr<AssetInstallationRequest>(
      std::make_unique<StoreInstallationRequest>(impl_->config, *entry,
                                                 impl_->validate));
}

StatusOr<InstalledModel> ModelStore::installedModel(const Locale& locale) {
  std::optional<ModelOnDisk> m = findModel(impl_->config, locale.identifier);
  if (!m) {
    return Status::Error("模型未安装：" + normalizeTag(locale.identifier));
  }
  return toInstalled(*m);
}

}  // namespace orvo::models
