// Helpers of the model store tests: archives and model fixtures made at
// test time (temporary folders are support/scoped_temp_dir.h).
#ifndef ORVO_TESTS_PLATFORM_LINUX_MODELS_TEST_SUPPORT_H_
#define ORVO_TESTS_PLATFORM_LINUX_MODELS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::models::testing {

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::string sha256Hex(const std::string& path);
std::uint64_t sizeOf(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);

// One entry of a crafted tar or zip archive.
struct TarItem {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice };
  std::string name;
  Kind kind = Kind::kFile;
  std::string content;   // kFile
  std::string linkTo;    // kSymlink, kHardlink
  std::string fromFile;  // kFile: copy this file's content instead
};

// Writes a gzip-compressed tar archive of `items`, names verbatim.
void writeTarGz(const std::string& path, const std::vector<TarItem>& items);
// Writes a zip archive of `items` (stored, not compressed), names verbatim.
void writeZip(const std::string& path, const std::vector<TarItem>& items);
// Writes `content` gzip-compressed.
void writeGzip(const std::string& path, const std::string& content);

// A tiny ARPA language model over `words`.
std::string tinyArpa(const std::vector<std::string>& words);

// A self-signed certificate for 127.0.0.1 made with the openssl tool;
// false when the tool is missing.
bool makeCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace orvo::models::testing

#endif  // ORVO_TESTS_PLATFORM_LINUX_MODELS_TEST_SUPPORT_H_
