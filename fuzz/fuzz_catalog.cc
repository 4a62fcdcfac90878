// Fuzz target: the model catalogue reader.
//
// The input is a catalogue document (JSON bytes, or anything else).
//
// Checked: parseCatalog never crashes; every entry it accepts has a store
// locale tag, 64 lower-case hex digits for every checksum, an http, https or
// file URL for every download, relative paths without "", "." or ".."
// components or NUL bytes for every part, stored name, model folder and
// pinned file (each pinned once), a plain model name where the recogniser
// needs one and only its recogniser's keys, limits within
// their bounds, and a total size that does not wrap; merging the document
// into the built-in list leaves one entry per locale.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/linux/models/catalog.h"
#include "locale/locale_id.h"
#include "platform/linux/models/locale_tags.h"

namespace orvo::fuzz {
namespace {

using models::CatalogEntry;
using models::CatalogFile;

bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isSafePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool hasAllowedScheme(std::string_view url) {
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.starts_with("https://") || lower.starts_with("http://") ||
         lower.starts_with("file://");
}

// 1 to 128 of [A-Za-z0-9._+-], not beginning with ".".
bool isModelName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '.' || c == '_' || c == '+' || c == '-')) {
      return false;
    }
  }
  return true;
}

bool isTagText(const std::string& tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

void checkEntry(const CatalogEntry& e, const std::string& doc) {
  ORVO_FUZZ_CHECK(isTagText(e.locale) && models::isStoreLocaleTag(e.locale), e.locale);
  if (e.engine == models::ModelEngine::kVosk) {
    ORVO_FUZZ_CHECK(isModelName(e.name), e.name);
    ORVO_FUZZ_CHECK(e.modelFolder.empty() || isSafePath(e.modelFolder), e.modelFolder);
    ORVO_FUZZ_CHECK(e.acousticModel.empty() && e.languageModel.empty() &&
                        e.dictionary.empty(),
                    doc);
  } else {
    ORVO_FUZZ_CHECK(e.name.empty() || isModelName(e.name), e.name);
    ORVO_FUZZ_CHECK(e.modelFolder.empty(), e.modelFolder);
    ORVO_FUZZ_CHECK(isSafePath(e.acousticModel), e.acousticModel);
    ORVO_FUZZ_CHECK(isSafePath(e.languageModel), e.languageModel);
    ORVO_FUZZ_CHECK(isSafePath(e.dictionary), e.dictionary);
  }
  std::set<std::string> pinned;
  for (const models::PinnedFile& f : e.modelFiles) {
    ORVO_FUZZ_CHECK(isSafePath(f.path), f.path);
    ORVO_FUZZ_CHECK(isLowerHex64(f.sha256), f.sha256);
    ORVO_FUZZ_CHECK(pinned.insert(f.path).second, f.path);
  }
  ORVO_FUZZ_CHECK(std::isfinite(e.limits.connectTimeoutSeconds) &&
                      e.limits.connectTimeoutSeconds > 0,
                  doc);
  ORVO_FUZZ_CHECK(std::isfinite(e.limits.lowSpeedTimeoutSeconds) &&
                      e.limits.lowSpeedTimeoutSeconds > 0,
                  doc);
  ORVO_FUZZ_CHECK(e.limits.maxUnpackedBytes > 0, doc);
  if (e.sampleRate) {
    ORVO_FUZZ_CHECK(*e.sampleRate >= 1000 && *e.sampleRate <= 192000, doc);
  }
  if (e.isArchive()) {
    ORVO_FUZZ_CHECK(hasAllowedScheme(e.url), e.url);
    ORVO_FUZZ_CHECK(isLowerHex64(e.sha256), e.sha256);
    return;
  }
  std::uint64_t largest = 0;
  for (const CatalogFile& f : e.files) {
    ORVO_FUZZ_CHECK(isSafePath(f.path), f.path);
    ORVO_FUZZ_CHECK(isSafePath(f.target()), f.target());
    ORVO_FUZZ_CHECK(f.installAs.empty() || isSafePath(f.installAs), f.installAs);
    ORVO_FUZZ_CHECK(f.concatenateInto.empty() || isSafePath(f.concatenateInto),
                    f.concatenateInto);
    ORVO_FUZZ_CHECK(hasAllowedScheme(f.url), f.url);
    ORVO_FUZZ_CHECK(isLowerHex64(f.sha256), f.sha256);
    ORVO_FUZZ_CHECK(f.partIndex >= 0, doc);
    if (f.size) largest = std::max(largest, *f.size);
  }
  if (const std::optional<std::uint64_t> total = e.totalSize()) {
    ORVO_FUZZ_CHECK(*total >= largest, doc);
  }
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string doc(reinterpret_cast<const char*>(data), size);
  const std::optional<orvo::models::CatalogDocument> parsed = orvo::models::parseCatalog(doc);
  if (!parsed) return 0;
  ORVO_FUZZ_CHECK(parsed->skippedEntries >= 0, doc);
  for (const orvo::models::CatalogEntry& entry : parsed->entries) {
    orvo::fuzz::checkEntry(entry, doc);
  }
  const std::vector<orvo::models::CatalogEntry> merged =
      orvo::models::mergeCatalogs(orvo::models::builtinCatalog(), parsed);
  std::set<std::string> seen;
  for (const orvo::models::CatalogEntry& entry : merged) {
    ORVO_FUZZ_CHECK(seen.insert(orvo::normalizedLowerLocaleId(entry.locale)).second, entry.locale);
  }
  return 0;
}
