#include "platform/linux/models/model_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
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
#include "platform/linux/sphinx/sphinx_library.h"
#include "posix/file_io.h"
#include "posix/posix_error.h"
#include "posix/unique_fd.h"
#include "locale/locale_id.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using posix::fileError;
using posix::fileSize;
using posix::readSmallFile;

constexpr char kAppFolder[] = "orvo-speech-transcriber";
constexpr char kManifestName[] = "manifest.json";
constexpr char kReservationsName[] = "reservations.json";
constexpr int kManifestVersion = 2;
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
  std::string name;
  std::string modelFolder;  // kVosk, relative to root; empty: root
  // The files the manifest lists, present with these sizes.
  std::vector<PinnedFile> modelFiles;
  bool inStore = false;
};

std::string modelDirOf(const ModelOnDisk& m) {
  return m.modelFolder.empty() ? m.root : joinPath(m.root, m.modelFolder);
}

bool voskFilesPresent(const std::string& dir) {
  return std::all_of(std::begin(kVoskRequiredFiles), std::end(kVoskRequiredFiles),
                     [&](const char* f) { return isRegularFile(joinPath(dir, f)); });
}

// Whether the model's parts are there, and every listed file has its
// size: a cheap test (no checksums) that catches a truncated or partly
// deleted model.
bool partsPresent(const ModelOnDisk& m) {
  std::string base = m.engine == ModelEngine::kVosk ? modelDirOf(m) : m.root;
  for (const PinnedFile& f : m.modelFiles) {
    if (fileSize(joinPath(base, f.path)) != f.size) return false;
  }
  if (m.engine == ModelEngine::kVosk) return voskFilesPresent(base);
  return isDirectory(joinPath(m.root, m.acousticModel)) &&
         isRegularFile(joinPath(m.root, m.languageModel)) &&
         isRegularFile(joinPath(m.root, m.dictionary));
}

// "<locale> 的模型 <name>" (without a name: "<locale> 的模型").
std::string modelLabel(const std::string& locale, const std::string& name) {
  return locale + " 的模型" + (name.empty() ? "" : " " + name);
}

std::string describe(const ModelOnDisk& m) {
  std::string text = modelLabel(m.locale, m.name);
  if (m.inStore) {
    return text + "，模型文件夹：" + m.root + "（模型损坏时删除该文件夹，下次使用时会重新下载）";
  }
  return text + "，系统模型文件夹：" + modelDirOf(m);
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
  out.sampleRate = m.sampleRate ? *m.sampleRate
                                : readSampleRate(out.acousticModelDir, std::nullopt);
  return out;
}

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

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<ModelOnDisk> systemVoskModel(const std::vector<std::string>& dirs) {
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
  json manifest = json::parse(*text, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  ModelOnDisk m;
  m.root = folder;
  m.inStore = true;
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
  if (!text_at("locale", m.locale) || normalizedLowerLocaleId(m.locale) != normalizedLowerLocaleId(folderName)) {
    return std::nullopt;
  }
  if (manifest.contains("name") && !text_at("name", m.name)) return std::nullopt;
  if (m.engine == ModelEngine::kVosk) {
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

std::optional<ModelOnDisk> findStoreModel(const std::string& storeDir,
                                          const std::string& locale) {
  if (storeDir.empty()) return std::nullopt;
  std::string key = normalizedLowerLocaleId(locale);
  for (const std::string& name : listFolder(storeDir)) {
    if (name.front() == '.' || normalizedLowerLocaleId(name) != key || !isStoreLocaleTag(name)) {
      continue;
    }
    std::string folder = joinPath(storeDir, name);
    if (!isDirectory(folder)) continue;
    if (std::optional<ModelOnDisk> m = readModelFolder(folder, name)) return m;
  }
  return std::nullopt;
}

// Whether an installed model serves the catalogue entry of its locale (any
// model serves a locale without an entry).
bool servesEntry(const ModelOnDisk& m, const CatalogEntry* entry) {
  if (entry == nullptr) return true;
  if (m.engine != entry->engine) return false;
  return m.engine != ModelEngine::kVosk || m.name == entry->name;
}

// The model that serves `locale` among the system models and `inStore`
// (the store's model of the locale, if any): the first of the system Vosk
// model, the store's model and the Debian model that serves the entry,
// Vosk ones before PocketSphinx ones.
std::optional<ModelOnDisk> chooseModel(const ModelStoreConfig& config,
                                       const std::string& locale,
                                       const CatalogEntry* entry,
                                       std::optional<ModelOnDisk> inStore) {
  std::vector<ModelOnDisk> candidates;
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
    std::string key = normalizedLowerLocaleId(entry_.locale);
    StatusOr<PathLock> lock =
        PathLock::acquire(joinPath(config_.storeDir, ".lock-" + key));
    if (!lock.ok()) return lock.status();
    Status result = installLocked(key);
    lock.value().release(true);
    return result;
  }

  // A failure's description with the locale, the model, the file that
  // failed (for a download) and the model's folder in the store; a
  // cancellation stays as it is.
  Status explained(const Status& failure) const {
    if (failure.ok() || gCancelled.load()) return failure;
    std::string text = modelLabel(entry_.locale, entry_.name);
    if (!failedFile_.empty()) text += "，文件 " + failedFile_;
    text += "：" + failure.description() + "；模型文件夹：" +
            joinPath(config_.storeDir, entry_.locale);
    return Status::Error(text);
  }

 private:
  // A verified download, its .part file still locked.
  struct Fetched {
    std::string partPath;
    PathLock lock;
  };

  Status installLocked(const std::string& key) {
    if (findModel(config_, entry_.locale, &entry_)) {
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
    if (entry_.modelFiles.empty()) {
      Status built = entry_.isArchive() ? buildFromArchive(temp.path(), budget)
                                        : buildFromFiles(temp.path(), budget);
      if (!built.ok()) return built;
    } else {
      // Unpacked beside the model folder, of which only the pinned files
      // become part.
      TempFolder unpacked(temp.path() + ".unpacked");
      if (::mkdir(unpacked.path().c_str(), 0755) != 0) {
        return fileError("创建文件夹", unpacked.path(), errno);
      }
      Status built = entry_.isArchive() ? buildFromArchive(unpacked.path(), budget)
                                        : buildFromFiles(unpacked.path(), budget);
      if (!built.ok()) return built;
      Status taken = takePinnedFiles(unpacked.path(), temp.path());
      if (!taken.ok()) return taken;
    }
    progress_.advanceTo(kUnpackedFraction);
    Status finished = finish(temp.path());
    if (!finished.ok()) return finished;
    Status placed = moveIntoPlace(temp.path());
    if (!placed.ok()) return placed;
    temp.commit();
    progress_.advanceTo(1.0);
    return Status::Ok();
  }

  // Moves each pinned file from `from` to `to` once its size and SHA-256
  // match; a file missing or different fails the installation.
  Status takePinnedFiles(const std::string& from, const std::string& to) {
    std::string folder = entry_.engine == ModelEngine::kVosk ? entry_.modelFolder : "";
    for (const PinnedFile& f : entry_.modelFiles) {
      if (gCancelled.load()) return Status::Error("安装已取消");
      std::string shown = folder.empty() ? f.path : joinPath(folder, f.path);
      std::string source = joinPath(from, shown);
      if (!isRegularFile(source)) return Status::Error("模型缺少文件：" + shown);
      std::optional<std::uint64_t> size = fileSize(source);
      if (size != f.size) {
        return Status::Error("校验失败：" + shown + " 的大小不符（应为 " +
                             std::to_string(f.size) + " 字节，实为 " +
                             std::to_string(size.value_or(0)) + " 字节）");
      }
      StatusOr<std::string> digest = sha256OfFile(source);
      if (!digest.ok()) return digest.status();
      if (digest.value() != f.sha256) {
        return Status::Error("校验失败：" + shown + " 的 SHA-256 不符");
      }
      std::string target = joinPath(to, shown);
      Status folders = makeDirs(target.substr(0, target.rfind('/')));
      if (!folders.ok()) return folders;
      if (::rename(source.c_str(), target.c_str()) != 0) {
        return fileError("移动文件", target, errno);
      }
    }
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
    failedFile_ = shownName;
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
    failedFile_.clear();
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
    return entry_.engine == ModelEngine::kVosk ? finishVosk(temp)
                                               : finishSphinx(temp);
  }

  Status finishSphinx(const std::string& temp) {
    ModelOnDisk model;
    model.locale = entry_.locale;
    model.root = temp;
    model.acousticModel = entry_.acousticModel;
    model.languageModel = entry_.languageModel;
    model.dictionary = entry_.dictionary;
    model.name = entry_.name;
    model.modelFiles = entry_.modelFiles;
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
      // The manifest lists the model's files as they are now.
      for (PinnedFile& f : model.modelFiles) {
        if (f.path != entry_.languageModel) continue;
        StatusOr<PinnedFile> pinned = pinFile(temp, binary);
        if (!pinned.ok()) return pinned.status();
        f = pinned.value();
      }
    }
    progress_.advanceTo(kConvertedFraction);
    model.sampleRate =
        readSampleRate(joinPath(temp, model.acousticModel), entry_.sampleRate);
    Status valid = validate(model);
    if (!valid.ok()) return valid;
    progress_.advanceTo(kValidatedFraction);

    json manifest = manifestOf(model);
    manifest["acousticModel"] = model.acousticModel;
    manifest["languageModel"] = model.languageModel;
    manifest["dictionary"] = model.dictionary;
    if (model.modelFiles.empty()) manifest.erase("modelFiles");
    return writeFileAtomically(joinPath(temp, kManifestName), dumpJson(manifest));
  }

  Status finishVosk(const std::string& temp) {
    ModelOnDisk model;
    model.engine = ModelEngine::kVosk;
    model.locale = entry_.locale;
    model.root = temp;
    model.name = entry_.name;
    model.modelFolder = entry_.modelFolder;
    model.sampleRate = entry_.sampleRate.value_or(16000);
    std::string dir = modelDirOf(model);
    for (const char* f : kVoskRequiredFiles) {
      if (!isRegularFile(joinPath(dir, f))) {
        return Status::Error("模型缺少文件：" +
                             (model.modelFolder.empty() ? std::string(f)
                                                        : joinPath(model.modelFolder, f)));
      }
    }
    if (!entry_.modelFiles.empty()) {
      model.modelFiles = entry_.modelFiles;
    } else {
      // Without pins from the catalogue, the manifest pins what was
      // installed.
      StatusOr<std::vector<PinnedFile>> pinned = pinFolder(dir);
      if (!pinned.ok()) return pinned.status();
      model.modelFiles = std::move(pinned.value());
    }
    progress_.advanceTo(kConvertedFraction);
    Status valid = validate(model);
    if (!valid.ok()) return valid;
    progress_.advanceTo(kValidatedFraction);
    json manifest = manifestOf(model);
    if (!model.modelFolder.empty()) manifest["modelFolder"] = model.modelFolder;
    return writeFileAtomically(joinPath(temp, kManifestName), dumpJson(manifest));
  }

  // The injected check, on the model in the temporary folder. The
  // description stays empty: the installation's failure names the model.
  Status validate(const ModelOnDisk& model) const {
    if (!validate_) return Status::Ok();
    InstalledModel candidate = toInstalled(model);
    candidate.description.clear();
    return validate_(candidate);
  }

  // What every manifest holds.
  json manifestOf(const ModelOnDisk& model) const {
    json files = json::array();
    for (const Downloaded& d : downloaded_) {
      files.push_back({{"path", d.name}, {"url", d.url}, {"sha256", d.sha256}});
    }
    json pinned = json::array();
    for (const PinnedFile& f : model.modelFiles) {
      pinned.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    }
    json manifest = {
        {"manifestVersion", kManifestVersion},
        {"locale", entry_.locale},
        {"engine", model.engine == ModelEngine::kVosk ? "vosk" : "pocketsphinx"},
        {"sampleRate", *model.sampleRate},
        {"source", entry_.source},
        {"license", entry_.license},
        {"files", files},
        {"modelFiles", pinned}};
    if (!model.name.empty()) manifest["name"] = model.name;
    return manifest;
  }

  static StatusOr<PinnedFile> pinFile(const std::string& root,
                                      const std::string& path) {
    std::string full = joinPath(root, path);
    StatusOr<std::string> digest = sha256OfFile(full);
    if (!digest.ok()) return digest.status();
    return PinnedFile{path, fileSize(full).value_or(0), digest.value()};
  }

  // Every regular file under `dir`, by path.
  static StatusOr<std::vector<PinnedFile>> pinFolder(const std::string& dir) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string relative = it->path().lexically_relative(dir).string();
      if (relative != kManifestName) paths.push_back(relative);
    }
    if (ec) return fileError("读取文件夹", dir, ec.value());
    std::sort(paths.begin(), paths.end());
    std::vector<PinnedFile> out;
    for (const std::string& path : paths) {
      StatusOr<PinnedFile> pinned = pinFile(dir, path);
      if (!pinned.ok()) return pinned.status();
      out.push_back(std::move(pinned.value()));
    }
    return out;
  }

  Status moveIntoPlace(const std::string& temp) {
    // A folder of the locale that is no complete model (damaged by hand):
    // moved aside first, so the rename below cannot fail on it.
    std::string key = normalizedLowerLocaleId(entry_.locale);
    for (const std::string& name : listFolder(config_.storeDir)) {
      if (name.front() != '.' && normalizedLowerLocaleId(name) == key) {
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
    posix::UniqueFd dir(::open(config_.storeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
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
  // The file being downloaded or checked; empty once it is verified.
  std::string failedFile_;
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
    Installer installer(config_, entry_, validate_, *progress_);
    return installer.explained(installer.run());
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
  sphinx::installSilentLog();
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
  auto add = [&out](const std::string& locale) {
    std::string key = normalizedLowerLocaleId(locale);
    if (std::none_of(out.begin(), out.end(),
                     [&](const Locale& l) { return normalizedLowerLocaleId(l.identifier) == key; })) {
      out.push_back(Locale{locale});
    }
  };
  std::vector<ModelOnDisk> stored = storeModels(impl_->config.storeDir);
  std::string systemKey = normalizedLowerLocaleId(kSystemLocale);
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
    if (servesEntry(m, impl_->find(m.locale))) add(m.locale);
  }
  return out;
}

std::vector<Locale> ModelStore::supportedLocales() {
  std::vector<Locale> out = installedLocales();
  // One lookup per entry: a catalogue of many thousand entries stays fast.
  std::unordered_set<std::string> seen;
  for (const Locale& l : out) seen.insert(normalizedLowerLocaleId(l.identifier));
  for (const CatalogEntry& e : impl_->entries()) {
    if (seen.insert(normalizedLowerLocaleId(e.locale)).second) out.push_back(Locale{e.locale});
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
  Status made = makeDirs(dir);
  if (!made.ok()) return made;
  StatusOr<PathLock> lock = PathLock::acquire(joinPath(dir, ".lock-store"));
  if (!lock.ok()) return lock.status();
  std::vector<std::string> list = readReservations(dir);
  std::string key = normalizedLowerLocaleId(tag);
  bool present = std::any_of(list.begin(), list.end(), [&](const std::string& l) {
    return normalizedLowerLocaleId(l) == key;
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
  return std::unique_ptr<AssetInstallationRequest>(
      std::make_unique<StoreInstallationRequest>(impl_->config, *entry,
                                                 impl_->validate));
}

StatusOr<InstalledModel> ModelStore::installedModel(const Locale& locale) {
  std::optional<ModelOnDisk> m =
      findModel(impl_->config, locale.identifier, impl_->find(locale.identifier));
  if (!m) {
    return Status::Error("模型未安装：" + normalizeLocaleId(locale.identifier));
  }
  return toInstalled(*m);
}

}  // namespace orvo::models
