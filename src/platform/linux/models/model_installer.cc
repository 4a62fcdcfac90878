#include "platform/linux/models/model_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "locale/locale_id.h"
#include "platform/linux/models/downloader.h"
#include "platform/linux/models/file_digest.h"
#include "platform/linux/models/file_tree.h"
#include "platform/linux/models/model_files.h"
#include "platform/linux/models/model_index.h"
#include "platform/linux/models/path_lock.h"
#include "platform/linux/models/unpack.h"
#include "posix/file_io.h"
#include "posix/posix_error.h"
#include "posix/unique_fd.h"

namespace orvo::models {
namespace {

using nlohmann::json;
using posix::fileError;
using posix::fileSize;

// Shares of the progress fraction: the downloads, then each later step.
constexpr double kDownloadShare = 0.9;
constexpr double kUnpackedFraction = 0.95;
constexpr double kConvertedFraction = 0.97;
constexpr double kValidatedFraction = 0.99;

std::atomic<bool> gCancelled{false};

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
    for (std::uint64_t d : done_) done += d;
    const std::uint64_t all = downloadTotal();
    if (all > 0) {
      progress_.advanceTo(kDownloadShare * static_cast<double>(done) /
                          static_cast<double>(all));
    }
  }

  // The bytes of all downloads: the catalogue's total when it gives every
  // size, else the sizes known so far (the servers report the others).
  std::uint64_t downloadTotal() const {
    if (std::optional<std::uint64_t> total = entry_.totalSize()) return *total;
    std::uint64_t all = 0;
    for (std::uint64_t t : totals_) all += t;
    return all;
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

  // The steps after the files are in `temp`: the recogniser's own
  // preparation, the injected check, the manifest.
  Status finish(const std::string& temp) {
    StatusOr<ModelOnDisk> model = entry_.engine == ModelEngine::kVosk
                                      ? prepareVosk(temp)
                                      : prepareSphinx(temp);
    if (!model.ok()) return model.status();
    progress_.advanceTo(kConvertedFraction);
    Status valid = validate(model.value());
    if (!valid.ok()) return valid;
    progress_.advanceTo(kValidatedFraction);
    return writeFileAtomically(joinPath(temp, kManifestName),
                               dumpJson(manifestOf(model.value())));
  }

  // The entry's PocketSphinx model in `temp`, its three parts present, the
  // language model in binary form and the sample rate known.
  StatusOr<ModelOnDisk> prepareSphinx(const std::string& temp) {
    ModelOnDisk model;
    model.locale = entry_.locale;
    model.root = temp;
    model.acousticModel = entry_.acousticModel;
    model.languageModel = entry_.languageModel;
    model.dictionary = entry_.dictionary;
    model.name = entry_.name;
    model.modelFiles = entry_.modelFiles;
    Status present = checkSphinxParts(temp);
    if (!present.ok()) return present;
    Status converted = convertLanguageModel(model);
    if (!converted.ok()) return converted;
    model.sampleRate =
        readSampleRate(joinPath(temp, model.acousticModel), entry_.sampleRate);
    return model;
  }

  Status checkSphinxParts(const std::string& temp) const {
    for (const std::string* part :
         {&entry_.acousticModel, &entry_.languageModel, &entry_.dictionary}) {
      std::string path = joinPath(temp, *part);
      bool present = part == &entry_.acousticModel ? isDirectory(path)
                                                   : isRegularFile(path);
      if (!present) return Status::Error("模型缺少文件：" + *part);
    }
    return Status::Ok();
  }

  // Replaces an ARPA text language model by the library's binary form
  // (<name>.lm.bin), which loads much faster; `model` then names it.
  Status convertLanguageModel(ModelOnDisk& model) const {
    std::string lmPath = joinPath(model.root, entry_.languageModel);
    if (!isArpaLanguageModel(lmPath)) return Status::Ok();
    std::string binary = entry_.languageModel;
    std::size_t slash = binary.rfind('/');
    std::size_t dot = binary.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      binary.erase(dot);
    }
    binary += ".lm.bin";
    if (binary == entry_.dictionary) binary += ".lm.bin";
    Status converted = convertArpaToBinary(lmPath, joinPath(model.root, binary));
    if (!converted.ok()) return converted;
    ::unlink(lmPath.c_str());
    model.languageModel = binary;
    // The manifest lists the model's files as they are now.
    for (PinnedFile& f : model.modelFiles) {
      if (f.path != entry_.languageModel) continue;
      StatusOr<PinnedFile> pinned = pinFile(model.root, binary);
      if (!pinned.ok()) return pinned.status();
      f = pinned.value();
    }
    return Status::Ok();
  }

  // The entry's Vosk model in `temp`, its required files present and its
  // files pinned.
  StatusOr<ModelOnDisk> prepareVosk(const std::string& temp) {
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
    return model;
  }

  // The injected check, on the model in the temporary folder. The
  // description stays empty: the installation's failure names the model.
  Status validate(const ModelOnDisk& model) const {
    if (!validate_) return Status::Ok();
    InstalledModel candidate = toInstalled(model);
    candidate.description.clear();
    return validate_(candidate);
  }

  // The manifest of `model` (model_index.h reads it).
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
    if (model.engine == ModelEngine::kVosk) {
      if (!model.modelFolder.empty()) manifest["modelFolder"] = model.modelFolder;
    } else {
      manifest["acousticModel"] = model.acousticModel;
      manifest["languageModel"] = model.languageModel;
      manifest["dictionary"] = model.dictionary;
      if (model.modelFiles.empty()) manifest.erase("modelFiles");
    }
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

void cancelModelInstallations() { gCancelled.store(true); }

std::unique_ptr<AssetInstallationRequest> makeInstallationRequest(
    ModelStoreConfig config, CatalogEntry entry, ModelValidator validate) {
  return std::make_unique<StoreInstallationRequest>(std::move(config), std::move(entry),
                                                    std::move(validate));
}

}  // namespace orvo::models
