// The loopback model server (tests/support/model_server.py) serving a
// folder, started on construction and killed on destruction.
#ifndef ORVO_TESTS_SUPPORT_MODEL_SERVER_H_
#define ORVO_TESTS_SUPPORT_MODEL_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace orvo::testing {

class ModelServer final {
 public:
  // Serves `root`; with `certFile` and `keyFile`, on an https port too.
  explicit ModelServer(const std::string& root, const std::string& certFile = "",
                       const std::string& keyFile = "");
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool running() const { return httpPort_ > 0; }
  // http://127.0.0.1:PORT + path
  std::string http(const std::string& path) const;
  std::string url(const std::string& path) const { return http(path); }
  // https://127.0.0.1:PORT + path (only with a certificate).
  std::string https(const std::string& path) const;
  // Requests so far, one "<path> range=<Range or ->" each, in order.
  std::vector<std::string> requests() const;
  // How many requests named exactly `path`.
  int requestCount(const std::string& path) const;
  void clearRequests() const;

 private:
  // The request log and the server's standard error, beside nothing the
  // test serves or inspects.
  ScopedTempDir logs_;
  std::string logPath_;
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

// A self-signed certificate for 127.0.0.1 made with the openssl tool;
// false when the tool is missing.
bool makeCertificate(const std::string& certFile, const std::string& keyFile);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_MODEL_SERVER_H_
