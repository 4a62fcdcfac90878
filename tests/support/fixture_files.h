// Files that tests make as fixtures: whole-file reads and writes, SHA-256
// digests, crafted tar, zip and gzip archives, and a tiny ARPA language
// model. Every helper throws std::runtime_error when the fixture cannot be
// made, so a broken setup is never mistaken for the behaviour under test.
#ifndef ORVO_TESTS_SUPPORT_FIXTURE_FILES_H_
#define ORVO_TESTS_SUPPORT_FIXTURE_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes `content` to `path`, replacing it, creating its parent folders.
void writeFile(const std::string& path, std::string_view content);
// Copies a file, replacing `to`, creating its parent folders.
void copyFile(const std::string& from, const std::string& to);
// Lower-case hex SHA-256 of `bytes`, or of the file at `path`.
std::string sha256Hex(std::string_view bytes);
std::string sha256OfFile(const std::string& path);
std::uint64_t fileSize(const std::string& path);
// Names in a folder, sorted, without "." and ".."; empty when it cannot be
// read.
std::vector<std::string> listDir(const std::string& dir);

// One entry of a crafted tar or zip archive.
struct TarItem {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice };
  std::string name;
  Kind kind = Kind::kFile;
  std::string content;   // kFile
  std::string fromFile;  // kFile: copy this file's content instead
  std::string linkTo;    // kSymlink, kHardlink
};

// Writes a gzip-compressed tar archive of `items`, names verbatim.
void writeTarGz(const std::string& path, const std::vector<TarItem>& items);
// Writes a zip archive of `items` (stored, not compressed), names verbatim.
void writeZip(const std::string& path, const std::vector<TarItem>& items);
// Writes `content` gzip-compressed.
void writeGzip(const std::string& path, std::string_view content);

// A tiny ARPA language model over `words`.
std::string tinyArpa(const std::vector<std::string>& words);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_FIXTURE_FILES_H_
