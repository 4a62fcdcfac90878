// The model catalogue: which locales can be downloaded, from where, with
// which checksums, for which recogniser. A built-in list compiled into the
// binary plus an optional user file that adds entries, replaces entries of
// the same locale, or (with "includeBuiltin": false) drops the built-in
// list.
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
// downloaded. Optional entry keys: "name" (the model's name), "size"
// (bytes), "source", "license", "sampleRate", and the three limits above,
// which override the document's.
//
// "engine" says which recogniser reads the model: "pocketsphinx" (the
// default; the entry names the three parts above) or "vosk", whose entry
// names no parts but requires a "name" and may give "modelFolder", the
// folder of the archive (or of the files) that holds the Kaldi model
// (default: the root):
//   {"locale": "en-US", "engine": "vosk",
//    "name": "vosk-model-small-en-us-0.15", "url": "https://.../x.zip",
//    "sha256": "...", "size": 41205931,
//    "modelFolder": "vosk-model-small-en-us-0.15",
//    "modelFiles": [{"path": "am/final.mdl", "size": 15962575,
//                    "sha256": "..."}, ...]}
// "modelFiles" (either engine, optional) pins the model as installed: every
// listed file, relative to the model folder (the root for PocketSphinx),
// must be there after unpacking, decompressing and joining, with that size
// and SHA-256, or nothing is installed; and only the listed files are
// installed, anything else the archive holds is left out.
//
// An entry is skipped when a required key is missing or wrong: a locale
// that is not a plain language tag, an unknown engine, a name that is not
// one plain file name, a URL whose scheme is not https, http or file, a
// checksum that is not 64 hex digits, an unsafe path (absolute, with "."
// or ".." components), model parts not among its files (nor among its
// pinned files), the keys of the other engine's form, or a Vosk model
// whose pinned or downloaded files lack am/final.mdl, conf/mfcc.conf or
// conf/model.conf. A document that is not valid JSON or has the wrong
// shape is ignored as a whole.
#ifndef ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_
#define ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/models/model_engine.h"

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

// One file of a model as installed, pinned by its size and checksum.
struct PinnedFile {
  std::string path;  // relative to the model folder
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct CatalogEntry {
  std::string locale;  // a store locale tag, "_" already turned into "-"
  ModelEngine engine = ModelEngine::kPocketSphinx;
  // The model's name; required for Vosk, may be empty for PocketSphinx.
  std::string name;
  // The archive form (files empty): the archive's URL, checksum and size.
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
  // The file-list form.
  std::vector<CatalogFile> files;
  // kPocketSphinx: the three parts, relative to the model's root.
  std::string acousticModel;
  std::string languageModel;
  std::string dictionary;
  // kVosk: the folder that holds the model, relative to the root; empty:
  // the root itself.
  std::string modelFolder;
  // The files of the model as installed, checked after unpacking; empty:
  // no such check, everything unpacked is installed.
  std::vector<PinnedFile> modelFiles;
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

// Whether `name` can name a model: 1 to 128 letters, digits, ".", "_",
// "+" or "-", not beginning with ".".
bool isModelName(std::string_view name);

// The files a Vosk model folder cannot do without, relative to it.
inline constexpr const char* kVoskRequiredFiles[] = {
    "am/final.mdl", "conf/mfcc.conf", "conf/model.conf"};

}  // namespace orvo::models

#endif  // ORVO_PLATFORM_LINUX_MODELS_CATALOG_H_
