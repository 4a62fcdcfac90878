/*
 * Runs a Python server as a child process for as long as an object lives, and reads back what it
 * logged. The constructor spawns the script, blocks until it prints one line and takes the port
 * numbers from that line; an early return leaves the ports at zero, which is what running() tests.
 * The request queries reread the log file on each call, so they see what has been written up to
 * then.
 */
#include "support/model_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace orvo::testing {
namespace {

std::string serverScript() {
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  const std::string root =
      source != nullptr && *source != '\0' ? source : ORVO_TEST_DEFAULT_SOURCE_DIR;
  return root + "/tests/support/model_server.py";
}

}  // namespace

// logPath_ is built by calling logs_, so logs_ must stay declared before it in the class.
ModelServer::ModelServer(const std::string& root, const std::string& certFile,
                         const std::string& keyFile)
    : logPath_(logs_.writeFile("requests.log", "")) {
  if (logs_.path().empty()) return;
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 puts on
  // descriptor 1 does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string errPath = logs_.file("stderr.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {"/usr/bin/python3", serverScript(), "--root",
                                   root, "--log", logPath_};
  if (!certFile.empty()) {
    args.insert(args.end(), {"--cert", certFile, "--key", keyFile});
  }
  // These pointers lead into args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // Keeps the destructor from signalling a process that was never started.
    pid_ = -1;
    return;
  }
  // The server prints its ports once it listens.
  std::string line;
  // End of file also ends the loop when the child exits without printing; that works because the
  // parent's write end is already closed.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  std::sscanf(line.c_str(), "http=%d https=%d", &httpPort_, &httpsPort_);
}

ModelServer::~ModelServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ModelServer::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string ModelServer::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::vector<std::string> ModelServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int ModelServer::requestCount(const std::string& path) const {
  int count = 0;
  for (const std::string& line : requests()) {
    // For "/m.gz range=-" the cut falls at 5 and leaves "/m.gz", so a query for "/m" does not
    // count it. A line without the marker is compared whole.
    if (line.substr(0, line.find(" range=")) == path) ++count;
  }
  return count;
}

void ModelServer::clearRequests() const { logs_.writeFile("requests.log", ""); }

bool makeCertificate(const std::string& certFile, const std::string& keyFile) {
  if (::access("/usr/bin/openssl", X_OK) != 0) return false;
  const std::string command =
      "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" + keyFile + "' -out '" + certFile + "' >/dev/null 2>&1";
  // Also false when the tool is present but exits with an error.
  return std::system(command.c_str()) == 0;
}

}  // namespace orvo::testing
