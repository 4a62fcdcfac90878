// The model catalogue: which locales can be downloaded, from where, with
// which checksums. A built-in list compiled into the binary plus an optional
// user file that adds entries, replaces entries of the same locale, or
// (with "includeBuiltin": false) drops the built-in list.
//
// A document is a JSON object:
//   {"includeBuiltin": true, "connectTimeoutSeconds": 30,
//    "lowSpeedTimeoutSeconds": 60, "maxUnpackedBytes": 4294967296,
//    "models": [ENTRY, ...]}
// (every key optional; a bare array of entries is read as "models"). An
// entry is one archive:
//   {"locale": "en-GB", "url": "https://...", "sha256": "<64 hex>",
//    "size": 123, "acousticModel": "dir/in/archive",
//    "languageModel": "dir/x.lm.bin", "dictionary": "dir/x.dic"}
// or a list of files:
//   {"locale": "zh-CN", "files": [{"path": "acoustic_model/mdef",
//    "url": "...", "sha256": "...", "size": 18320672}, ...],
//    "acousticModel": "acoustic_model", ...}
// A file may say "gzip": true (stored decompressed, under "installAs" when
// given, else under "path"), and files naming one "concatenateInto" are
// joined in "partIndex" order before that. Each checksum is of a file as
// downloaded. Optional entry keys: "size" (bytes), "source", "license",
// "sampleRate", and the three limits above, which override the document's.
//
// An entry is skipped when a required key is missing or wrong: a locale
// that is not a plain language tag, a URL whose scheme is not https, http
// or file, a checksum that is not 64 hex digits, an unsafe path (absolute,
// with "." or ".." components), or model parts not among its files. A
// document that is not valid JSON or has the wrong shape is ignored as a
// whole.
#ifndef ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_
#define ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::models {

// How long a download may wait and how much an install may unpack.
struct DownloadLimits {
  double connectTimeoutSeconds = 30;
  // A transfer slower than one byte a second for this long has stalled.
  double lowSpeedTimeoutSeconds = 60;
  // Bytes written by unpacking and decompression, in all.
  std::uint64_t maxUnpackedBytes = std::uint64_t{4} << 30;
};

// One downloaded file of a file-list entry.
struct CatalogFile {
  std::string path;  // relative; the stored name unless installAs is set
  std::string url;
  std::string sha256;  // lower-case hex
  std::optional<std::uint64_t> size;
  bool gzip = false;
  std::string installAs;
  std::string concatenateInto;  // empty: not a part
  int partIndex = 0;

  // The name the file (or its joined group) is stored under.
  const std::string& target() const {
    return installAs.empty() ? (concatenateInto.empty() ? path : concatenateInto)
                             : installAs;
  }
};

struct CatalogEntry {
  std::string locale;  // a store locale tag, "_" already turned into "-"
  // The archive form (files empty): the archive's URL, checksum and size.
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
  // The file-list form.
  std::vector<CatalogFile> files;
  // The three parts, relative to the model's root.
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
  std::string source;  // provenance for the manifest; the URL when absent
  std::string license;
  std::optional<int> sampleRate;
  DownloadLimits limits;

  bool isArchive() const { return files.empty(); }
  // The bytes to download, when every size is known.
  std::optional<std::uint64_t> totalSize() const;
};

struct CatalogDocument {
  bool includeBuiltin = true;
  std::vector<CatalogEntry> entries;  // valid entries, in document order
  int skippedEntries = 0;
};

// Parses a document; nullopt when it is malformed as a whole.
std::optional<CatalogDocument> parseCatalog(std::string_view text);

// The compiled-in list (parsed once; thread-safe).
const std::vector<CatalogEntry>& builtinCatalog();

// The built-in entries (unless the user document drops them) with the user
// entries applied: one of the same locale (compared lower-case) replaces
// it in place, others are appended. A later entry of a locale replaces an
// earlier one.
std::vector<CatalogEntry> mergeCatalogs(
    const std::vector<CatalogEntry>& builtin,
    const std::optional<CatalogDocument>& user);

// The effective catalogue with the user file at `userCatalogPath` (missing,
// unreadable or malformed: the built-in list alone).
std::vector<CatalogEntry> loadCatalog(const std::string& userCatalogPath);

// Whether `path` is a non-empty relative path without "", "." or ".."
// components.
bool isSafeRelativePath(std::string_view path);

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_
