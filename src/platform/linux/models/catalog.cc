/*
 * Turns JSON text into a checked list of downloadable speech models and merges it with a
 * compiled-in list. parseDocument() hands each array element to readEntry(), whose helpers return
 * false at the first bad key; that drops and counts the one entry, while a fault at document level
 * discards the whole text. Limits flow downwards: the document's values are copied into an entry
 * before its own keys override them. An entry's engine keys are read before its file lists,
 * because the list checks look those parts up. loadCatalog() joins the steps and ends with the
 * merge.
 */
#include "platform/linux/models/catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "locale/locale_id.h"
#include "platform/linux/models/builtin_catalog_data.h"
#include "platform/linux/models/locale_tags.h"
#include "platform/linux/models/model_index.h"
#include "posix/file_io.h"

namespace orvo::models {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxCatalogBytes = 16 << 20;
constexpr std::size_t kMaxPathLength = 1024;

std::optional<std::string> stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Lowers A-F in place, so callers store the same spelling whatever the document used. On failure
// `text` may be partly changed, which is harmless as long as the caller drops it.
bool isHex64(std::string& text) {
  if (text.size() != 64) return false;
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool hasAllowedScheme(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0 ||
         lower.rfind("file://", 0) == 0;
}

// A present key of the wrong kind makes the value invalid (false); a
// missing key leaves `out` as it is.
bool readSize(const json& object, const char* key,
              std::optional<std::uint64_t>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // Reached by integers held as signed: a negative one such as -5 is refused. A number written as
  // 5.0 is a float to the JSON library and is refused as well.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

// Writes only the limits whose keys are present, so whatever the caller put in `limits` serves as
// the default. After a false return some fields may already be changed, so the result must be
// discarded.
bool readLimits(const json& object, DownloadLimits& limits) {
  for (auto [key, field] :
       {std::pair{"connectTimeoutSeconds", &DownloadLimits::connectTimeoutSeconds},
        std::pair{"lowSpeedTimeoutSeconds",
                  &DownloadLimits::lowSpeedTimeoutSeconds}}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (!it->is_number()) return false;
    double value = it->get<double>();
    // More than 0 and at most 86400 seconds, which is one day.
    if (!std::isfinite(value) || value <= 0 || value > 86400) return false;
    limits.*field = value;
  }
  std::optional<std::uint64_t> maxUnpacked;
  if (!readSize(object, "maxUnpackedBytes", maxUnpacked)) return false;
  if (maxUnpacked) {
    if (*maxUnpacked == 0) return false;
    limits.maxUnpackedBytes = *maxUnpacked;
  }
  return true;
}

// For a key that must be present: a missing key fails here, so callers with an optional key test
// contains() first. `out` is untouched on failure.
bool readPart(const json& entry, const char* key, std::string& out) {
  std::optional<std::string> value = stringAt(entry, key);
  if (!value || !isSafeRelativePath(*value)) return false;
  out = *value;
  return true;
}

bool readFile(const json& item, CatalogFile& file) {
  if (!item.is_object()) return false;
  std::optional<std::string> path = stringAt(item, "path");
  std::optional<std::string> url = stringAt(item, "url");
  std::optional<std::string> sha = stringAt(item, "sha256");
  if (!path || !isSafeRelativePath(*path) || !url || !hasAllowedScheme(*url) ||
      !sha || !isHex64(*sha)) {
    return false;
  }
  file.path = *path;
  file.url = *url;
  file.sha256 = *sha;
  if (!readSize(item, "size", file.size)) return false;
  if (auto it = item.find("gzip"); it != item.end()) {
    if (!it->is_boolean()) return false;
    file.gzip = it->get<bool>();
  }
  if (item.contains("installAs") && !readPart(item, "installAs", file.installAs)) {
    return false;
  }
  if (item.contains("concatenateInto")) {
    if (!readPart(item, "concatenateInto", file.concatenateInto)) return false;
    auto index = item.find("partIndex");
    // A part without an index is refused, as its place in the joined file would be unknown. The
    // upper bound also keeps the cast to int below in range. Without "concatenateInto" the index
    // is not looked at.
    if (index == item.end() || !index->is_number_integer() ||
        index->get<std::int64_t>() < 0 || index->get<std::int64_t>() > 9999) {
      return false;
    }
    file.partIndex = static_cast<int>(index->get<std::int64_t>());
  }
  return true;
}

// True only for something inside the folder: with folder "am", "am/mdef" matches, but "am" and
// "amx/mdef" do not. The size test comes first and makes the index of the slash valid.
bool underFolder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string inModelFolder(const CatalogEntry& entry, const std::string& path) {
  return entry.modelFolder.empty() ? path : entry.modelFolder + "/" + path;
}

// Whether `names` (relative to the entry's root) hold what the entry's
// recogniser needs.
bool hasModelParts(const CatalogEntry& entry, const std::set<std::string>& names) {
  if (entry.engine == ModelEngine::kVosk) {
    return std::all_of(std::begin(kVoskRequiredFiles), std::end(kVoskRequiredFiles),
                       [&](const char* f) { return names.count(inModelFolder(entry, f)); });
  }
  // The language model and the dictionary are single files and must be listed by their exact
  // names. The acoustic model is a folder, so one listed file below it is enough.
  if (!names.count(entry.languageModel) || !names.count(entry.dictionary)) {
    return false;
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& t) {
    return underFolder(t, entry.acousticModel);
  });
}

// Checks the joined groups and that the stored names neither collide nor
// nest into each other, and that the recogniser's parts are among them.
bool filesAreConsistent(const CatalogEntry& entry) {
  std::map<std::string, std::vector<const CatalogFile*>> groups;
  std::set<std::string> targets;
  std::set<std::string> downloaded;
  for (const CatalogFile& file : entry.files) {
    // Refuses the same path with the same checksum listed twice. The checksum has a fixed length
    // of 64, so two different pairs cannot give the same key.
    if (!downloaded.insert(file.sha256 + "\n" + file.path).second) return false;
    if (file.concatenateInto.empty()) {
      if (!targets.insert(file.target()).second) return false;
    } else {
      groups[file.concatenateInto].push_back(&file);
    }
  }
  for (auto& [name, parts] : groups) {
    std::sort(parts.begin(), parts.end(),
              [](const CatalogFile* a, const CatalogFile* b) {
                return a->partIndex < b->partIndex;
              });
    // Once sorted, each index must equal its position: 0, 1, 2 passes, while 0, 2 (a gap), 1, 2
    // (no start) and 0, 0 (a duplicate) fail. All parts must also agree on compression and on the
    // stored name, since they become one file.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i]->partIndex != static_cast<int>(i) ||
          parts[i]->gzip != parts[0]->gzip ||
          parts[i]->target() != parts[0]->target()) {
        return false;
      }
    }
    // A joined group adds one name for all its parts, so parts do not collide with each other but
    // do collide with any other file or group of that name.
    if (!targets.insert(parts[0]->target()).second) return false;
  }
  for (const std::string& target : targets) {
    // This name is reserved for the manifest, so no model file may be stored under it.
    if (target == kManifestName) return false;
    // Looks up each parent folder of the name: for "a/b/c" these are "a" and "a/b". If one is also
    // listed as a file, the two could not exist side by side on disk.
    for (std::size_t slash = target.find('/'); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      if (targets.count(target.substr(0, slash))) return false;
    }
  }
  return hasModelParts(entry, targets);
}

// Whether no name is listed twice or lies inside another listed name.
bool namesAreDistinct(const std::set<std::string>& names, std::size_t count) {
  // The set drops duplicates, so fewer names than `count` means that one was listed twice.
  if (names.size() != count) return false;
  for (const std::string& name : names) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      if (names.count(name.substr(0, slash))) return false;
    }
  }
  return true;
}

// Requires readEngineKeys() to have run on `entry`, because modelFolder and the part names are
// used here. A missing list is fine, but an empty one is refused: an empty modelFiles already
// means that nothing is pinned.
bool readModelFiles(const json& item, CatalogEntry& entry) {
  auto list = item.find("modelFiles");
  if (list == item.end()) return true;
  if (!list->is_array() || list->empty()) return false;
  std::set<std::string> fromRoot;
  for (const json& f : *list) {
    if (!f.is_object()) return false;
    PinnedFile pinned;
    std::optional<std::string> path = stringAt(f, "path");
    std::optional<std::string> sha = stringAt(f, "sha256");
    std::optional<std::uint64_t> size;
    // readSize() accepts a missing size, so `!size` is tested too; a pinned file cannot do without
    // one.
    if (!path || !isSafeRelativePath(*path) || !sha || !isHex64(*sha) ||
        !readSize(f, "size", size) || !size) {
      return false;
    }
    pinned.path = *path;
    pinned.sha256 = *sha;
    pinned.size = *size;
    // Checks are made on names from the root: with model folder "m", "am/final.mdl" becomes
    // "m/am/final.mdl". The entry keeps the path relative to the model folder.
    std::string rooted = inModelFolder(entry, pinned.path);
    if (rooted == kManifestName) return false;
    fromRoot.insert(rooted);
    entry.modelFiles.push_back(std::move(pinned));
  }
  return namesAreDistinct(fromRoot, entry.modelFiles.size()) &&
         hasModelParts(entry, fromRoot);
}

// The keys of the entry's recogniser: the three parts, or the name and
// the model folder.
bool readEngineKeys(const json& item, CatalogEntry& entry) {
  // Without the key the entry keeps its default engine. The branches below depend on this choice,
  // so it is settled first.
  if (auto it = item.find("engine"); it != item.end()) {
    if (!it->is_string()) return false;
    if (*it == "vosk") {
      entry.engine = ModelEngine::kVosk;
    } else if (*it != "pocketsphinx") {
      return false;
    }
  }
  if (item.contains("name")) {
    std::optional<std::string> name = stringAt(item, "name");
    if (!name || !isModelName(*name)) return false;
    entry.name = *name;
  }
  if (entry.engine == ModelEngine::kVosk) {
    // Part names of the other engine are refused rather than ignored, so an entry cannot mix the
    // two forms.
    if (entry.name.empty() || item.contains("acousticModel") ||
        item.contains("languageModel") || item.contains("dictionary")) {
      return false;
    }
    return !item.contains("modelFolder") ||
           readPart(item, "modelFolder", entry.modelFolder);
  }
  return !item.contains("modelFolder") &&
         readPart(item, "acousticModel", entry.acousticModel) &&
         readPart(item, "languageModel", entry.languageModel) &&
         readPart(item, "dictionary", entry.dictionary);
}

std::optional<CatalogEntry> readEntry(const json& item,
                                      const DownloadLimits& defaults) {
  if (!item.is_object()) return std::nullopt;
  CatalogEntry entry;
  // Must come before readLimits() below, which overwrites only the keys the entry has.
  entry.limits = defaults;
  std::optional<std::string> locale = stringAt(item, "locale");
  if (!locale) return std::nullopt;
  std::string tag = normalizeLocaleId(*locale);
  if (!isStoreLocaleTag(tag)) return std::nullopt;
  // Falls back to the normalized tag when canonicalTag() has no answer.
  entry.locale = canonicalTag(tag).value_or(tag);
  if (!readEngineKeys(item, entry) || !readModelFiles(item, entry) ||
      !readLimits(item, entry.limits)) {
    return std::nullopt;
  }
  entry.source = stringAt(item, "source").value_or("");
  entry.license = stringAt(item, "license").value_or("");
  if (auto it = item.find("sampleRate"); it != item.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1000 ||
        it->get<std::int64_t>() > 192000) {
      return std::nullopt;
    }
    entry.sampleRate = static_cast<int>(it->get<std::int64_t>());
  }
  auto files = item.find("files");
  // The absence of "files" selects the archive form. The archive's contents are unknown at this
  // point, so the engine's parts are checked only against "modelFiles", if given.
  if (files == item.end()) {
    std::optional<std::string> url = stringAt(item, "url");
    std::optional<std::string> sha = stringAt(item, "sha256");
    if (!url || !hasAllowedScheme(*url) || !sha || !isHex64(*sha) ||
        !readSize(item, "size", entry.size)) {
      return std::nullopt;
    }
    entry.url = *url;
    entry.sha256 = *sha;
    if (entry.source.empty()) entry.source = entry.url;
    return entry;
  }
  // An entry with both "files" and "url" is refused, since it would be unclear which one to
  // download.
  if (!files->is_array() || files->empty() || item.contains("url")) {
    return std::nullopt;
  }
  for (const json& f : *files) {
    CatalogFile file;
    if (!readFile(f, file)) return std::nullopt;
    entry.files.push_back(std::move(file));
  }
  if (!filesAreConsistent(entry)) return std::nullopt;
  if (entry.source.empty()) entry.source = entry.files.front().url;
  return entry;
}

std::optional<CatalogDocument> parseDocument(std::string_view text) {
  // The last argument turns off parse exceptions: bad syntax yields a discarded value, tested on
  // the next line. Type errors can still throw, which parseCatalog() catches.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  CatalogDocument out;
  DownloadLimits defaults;
  const json* models = nullptr;
  if (doc.is_array()) {
    models = &doc;
  } else if (doc.is_object()) {
    if (auto it = doc.find("includeBuiltin"); it != doc.end()) {
      if (!it->is_boolean()) return std::nullopt;
      out.includeBuiltin = it->get<bool>();
    }
    // Has to precede the loop over the models, because every entry starts from a copy of
    // `defaults`.
    if (!readLimits(doc, defaults)) return std::nullopt;
    if (auto it = doc.find("models"); it != doc.end()) {
      if (!it->is_array()) return std::nullopt;
      models = &*it;
    }
  } else {
    return std::nullopt;
  }
  // An object without "models" is still valid: {"includeBuiltin": false} alone leads to an empty
  // catalogue after merging.
  if (models == nullptr) return out;
  for (const json& item : *models) {
    if (std::optional<CatalogEntry> entry = readEntry(item, defaults)) {
      out.entries.push_back(std::move(*entry));
    } else {
      ++out.skippedEntries;
    }
  }
  return out;
}

}  // namespace

// One unknown size makes the total unknown, so that a partial sum is never taken for the whole.
std::optional<std::uint64_t> CatalogEntry::totalSize() const {
  if (isArchive()) return size;
  std::uint64_t total = 0;
  for (const CatalogFile& file : files) {
    if (!file.size) return std::nullopt;
    // Sizes that add up past what a 64-bit count holds are no total.
    if (*file.size > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::nullopt;
    }
    total += *file.size;
  }
  return total;
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength || path.front() == '/') {
    return false;
  }
  std::size_t start = 0;
  // The `<=` gives a trailing slash one more round: for "a/" the start reaches 2, the part is
  // empty and the path is refused. For "a" the start also becomes 2, past the size of 1, and the
  // loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // A NUL byte would end the path early in C calls, so the name used would differ from the one
  // checked.
  return path.find('\0') == std::string_view::npos;
}

bool isModelName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

std::optional<CatalogDocument> parseCatalog(std::string_view text) {
  try {
    return parseDocument(text);
  } catch (...) {
    // nlohmann reports type errors by exceptions; any of them means the
    // document has a shape we do not read.
    return std::nullopt;
  }
}

const std::vector<CatalogEntry>& builtinCatalog() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. A list that does not parse leaves an empty catalogue.
  static const std::vector<CatalogEntry> entries = [] {
    std::optional<CatalogDocument> doc = parseCatalog(std::string_view(
        reinterpret_cast<const char*>(kBuiltinCatalogJson),
        sizeof kBuiltinCatalogJson));
    return doc ? doc->entries : std::vector<CatalogEntry>{};
  }();
  return entries;
}

std::vector<CatalogEntry> mergeCatalogs(
    const std::vector<CatalogEntry>& builtin,
    const std::optional<CatalogDocument>& user) {
  std::vector<CatalogEntry> out;
  if (!user || user->includeBuiltin) out = builtin;
  if (!user) return out;
  // Where each locale (lower-case) first stands in `out`: one lookup per
  // entry, so that a large user file merges in linear time.
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(out.size() + user->entries.size());
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(normalizedLowerLocaleId(out[i].locale), i);
  for (const CatalogEntry& entry : user->entries) {
    // out.size() is the index the entry gets if it is appended below, so map and vector stay in
    // step. With built-in en and de, a user's de replaces index 1, fr goes to index 2, and a
    // second fr replaces that one.
    auto [it, added] = at.emplace(normalizedLowerLocaleId(entry.locale), out.size());
    if (added) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

std::vector<CatalogEntry> loadCatalog(const std::string& userCatalogPath) {
  std::optional<CatalogDocument> user;
  if (!userCatalogPath.empty()) {
    // When reading or parsing gives nothing, `user` stays empty and the merge returns the built-in
    // list unchanged.
    if (std::optional<std::string> text =
            posix::readSmallFile(userCatalogPath, kMaxCatalogBytes)) {
      user = parseCatalog(*text);
    }
  }
  return mergeCatalogs(builtinCatalog(), user);
}

}  // namespace orvo::models
