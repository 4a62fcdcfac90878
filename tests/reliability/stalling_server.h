// A loopback HTTP server whose downloads stall: every response announces
// `announced` bytes, sends the first `sent` of them and then sends nothing
// more, holding the connection open until the server is destroyed. Listens
// on 127.0.0.1 on a port the system picks.
//
// Thread-safety: url() and requests() may be called from any thread.
#ifndef ORVO_TESTS_RELIABILITY_STALLING_SERVER_H_
#define ORVO_TESTS_RELIABILITY_STALLING_SERVER_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace orvo::reliability {

class StallingHttpServer final {
 public:
  StallingHttpServer(std::size_t announced, std::size_t sent);
  ~StallingHttpServer();
  StallingHttpServer(const StallingHttpServer&) = delete;
  StallingHttpServer& operator=(const StallingHttpServer&) = delete;

  // False when the socket could not be set up (the test has failed).
  bool running() const { return port_ > 0; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;
  // Requests received so far.
  int requests() const { return requests_.load(); }

 private:
  void serve();
  void answer(int connection);

  const std::size_t announced_;
  const std::size_t sent_;
  int listenFd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> connections_;  // the serving thread's
  std::thread thread_;
};

}  // namespace orvo::reliability

#endif  // ORVO_TESTS_RELIABILITY_STALLING_SERVER_H_
