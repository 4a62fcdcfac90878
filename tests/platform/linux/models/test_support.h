// Helpers of the model store tests: temporary folders, the loopback model
// server, archives and model fixtures made at test time.
#ifndef ORVO_TESTS_PLATFORM_LINUX_MODELS_TEST_SUPPORT_H_
#define ORVO_TESTS_PLATFORM_LINUX_MODELS_TEST_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::models::testing {

// A fresh folder under /tmp, removed with everything in it.
class ScopedTempDir final {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::string sha256Hex(const std::string& path);
std::uint64_t sizeOf(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);

// model_server.py serving `root`, started on construction and killed on
// destruction.
class ModelServer final {
 public:
  // With `certFile`/`keyFile`, also an https port.
  explicit ModelServer(const std::string& root, const std::string& certFile = "",
                       const std::string& keyFile = "");
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool running() const { return httpPort_ > 0; }
  std::string http(const std::string& path) const;
  std::string https(const std::string& path) const;
  // Requests received so far, one "<path> range=<Range or ->" each.
  std::vector<std::string> requests() const;
  void clearRequests() const;

 private:
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::string logPath_;
  std::string errPath_;
};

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
