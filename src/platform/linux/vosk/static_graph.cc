#include "platform/linux/vosk/static_graph.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "posix/file_io.h"
#include "posix/posix_error.h"
#include "posix/unique_fd.h"

namespace orvo::vosk {
namespace {

constexpr const char kComposeSymbol[] = "orvo_compose_static_graph";
using ComposeFn = int (*)(const char* modelDir, char* error, std::size_t errorSize);

constexpr int kExecFailed = 127;
constexpr std::size_t kErrorBytes = 1024;

bool isRegularFile(const std::string& path) { return posix::fileSize(path).has_value(); }

// Run as the composer, before main(): argv is kComposerArgv0, the module,
// the model folder. The reason for a failure goes to standard output,
// which the parent reads; nothing else is written.
void composeIfAsked(int argc, char** argv, char** /*envp*/) {
  if (argc != 3 || argv == nullptr || std::strcmp(argv[0], kComposerArgv0) != 0) return;
  // The mask comes from the thread that started it, which blocks the
  // signals the tool handles: the watchdog must reach this process, and a
  // failure leaves no core file.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGALRM, SIG_DFL);
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::alarm(kComposeWatchdogSeconds);
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  const auto compose =
      module == nullptr ? nullptr : reinterpret_cast<ComposeFn>(::dlsym(module, kComposeSymbol));
  if (compose == nullptr) {
    posix::writeAll(1, std::string("无法加载图合成模块 ") + argv[1]);
    ::_exit(1);
  }
  char error[kErrorBytes] = {};
  const int status = compose(argv[2], error, sizeof error);
  if (status != 0) posix::writeAll(1, error);
  ::_exit(status == 0 ? 0 : 1);
}

__attribute__((section(".init_array"), used)) void (*const kComposeIfAsked)(int, char**,
                                                                           char**) =
    composeIfAsked;

}  // namespace

bool hasGraphParts(const std::string& modelDir) {
  const std::string graph = modelDir + "/graph/";
  return isRegularFile(graph + "HCLr.fst") && isRegularFile(graph + "Gr.fst") &&
         isRegularFile(graph + "disambig_tid.int") && !isRegularFile(graph + "HCLG.fst");
}

Status composeStaticGraph(const std::string& modelDir, const std::string& module) {
  if (!hasGraphParts(modelDir)) return Status::Ok();
  if (!isRegularFile(module)) return Status::Error("找不到图合成模块");

  // This executable run again, not a bare fork of this threaded process
  // (see recognizer_host.cc); everything the child needs is ready here.
  std::vector<std::string> args = {kComposerArgv0, module, modelDir};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Error("无法创建管道：" + posix::errnoText(errno));
  posix::UniqueFd readEnd(fds[0]);
  posix::UniqueFd writeEnd(fds[1]);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix::UniqueFd quiet(devNull);
  const pid_t pid = ::fork();
  if (pid < 0) return Status::Error("无法创建进程：" + posix::errnoText(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Standard output is the
    // pipe; standard error and input are /dev/null (the library's logging
    // goes nowhere).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::dup2(writeEnd.get(), 1) != 1 || devNull < 0 || ::dup2(devNull, 2) != 2 ||
        ::dup2(devNull, 0) != 0) {
      ::_exit(kExecFailed);
    }
    ::execv("/proc/self/exe", argv.data());
    ::_exit(kExecFailed);
  }
  writeEnd.reset();
  std::string reason;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (reason.size() < kErrorBytes) reason.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Error("无法等待进程：" + posix::errnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  // A composer that was ended leaves its parts behind.
  const std::string graph = modelDir + "/graph/";
  for (const char* part : {"words.txt.part", "HCLG.fst.part"}) ::unlink((graph + part).c_str());
  if (reason.empty()) {
    reason = WIFSIGNALED(status) ? "图合成进程被信号 " + std::to_string(WTERMSIG(status)) + " 终止"
                                 : "图合成进程异常退出";
  }
  return Status::Error("无法合成解码图：" + reason);
}

}  // namespace orvo::vosk
