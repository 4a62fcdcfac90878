#include "platform/linux/vosk/recognizer_host.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/linux/sphinx/sphinx_decoder.h"
#include "platform/linux/sphinx/worker_budget.h"
#include "posix/file_io.h"

namespace orvo::vosk {
namespace {

// Records of a decoding process, each [kind][u32 length][payload].
constexpr char kUtterance = 'U';  // double start, double duration, text
constexpr char kFailed = 'E';     // the description
constexpr char kDone = 'D';

// The stack of the host's thread (and so of its decoding processes).
constexpr std::size_t kHostStackBytes = std::size_t{16} << 20;

// The exit status of a host that could not be started.
constexpr int kExecFailed = 127;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// What one process of the host needs under its own RLIMIT_AS and
// RLIMIT_DATA (each process of the host has the whole limit to itself; the
// host starts as a fresh run of the executable: 85 MiB of address space
// and 17 MiB of data with its thread's stack). Measured with the small
// en-US model on this build:
// - loading takes 215 MiB of address space and 128 MiB of data (private
//   writable memory) of its own: libvosk's code (25 MiB), the 128 MiB
//   working buffer its BLAS maps at the first matrix product, and the C++
//   and ICU libraries it brings;
// - then the model: a static decoding graph (graph/HCLG.fst) is read into
//   memory as it is, about its size of either; the other files, and a
//   graph in two parts that the library composes as it decodes, take
//   about their size of address space and twice it of data;
// - a decoding process then reaches up to 35 MiB more of either (chunks of
//   at most 8 s; 5 MiB with the static graph).
// With the static graph a decoding process peaked at 427 MiB of address
// space and 401 MiB of data above the start, with the graph's parts at 317
// and 290.
// Below these the BLAS of libvosk retries its failed mapping forever (the
// load never ends) or the library fails its allocation; so the host
// refuses a load that would not fit.
constexpr std::int64_t kLoadFixedAddressSpace = 215 * kMiB;
constexpr double kLoadAddressSpacePerFileByte = 1.0;
constexpr double kLoadAddressSpacePerGraphByte = 1.0;
constexpr std::int64_t kDecodeAddressSpace = 40 * kMiB;
constexpr std::int64_t kLoadFixedData = 128 * kMiB;
constexpr double kLoadDataPerFileByte = 2.0;
constexpr double kLoadDataPerGraphByte = 1.0;
constexpr std::int64_t kDecodeData = 40 * kMiB;

// Watchdogs of the host's processes (SIGALRM, whose default action ends
// the process; the analysing side then sees its socket close). A model
// loads in under a second and a chunk of 8 s decodes in about 1.3 s in a
// release build, about ten times that under a sanitizer: these bound a
// library that never returns, far above any honest run.
constexpr double kDecodeWatchdogFixedSeconds = 60;
constexpr double kDecodeWatchdogPerAudioSecond = 10;

std::string mebibytes(std::int64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// The model's files the library reads, in bytes: a static graph, and the
// rest. Where graph/HCLG.fst is, the library reads it and not the graph's
// two parts.
struct ModelBytes {
  double staticGraph = 0;
  double other = 0;
};

ModelBytes modelBytes(const VoskModelFiles& files) {
  const std::filesystem::path root(files.modelDir);
  const std::filesystem::path graph = root / "graph" / "HCLG.fst";
  std::error_code ec;
  const bool hasStaticGraph = std::filesystem::is_regular_file(graph, ec);
  const std::filesystem::path unread[] = {root / "graph" / "HCLr.fst", root / "graph" / "Gr.fst"};
  ModelBytes bytes;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const auto size = static_cast<double>(it->file_size(sizeError));
    if (sizeError) continue;
    if (hasStaticGraph && it->path() == graph) {
      bytes.staticGraph += size;
    } else if (!hasStaticGraph || std::find(std::begin(unread), std::end(unread), it->path()) ==
                                      std::end(unread)) {
      bytes.other += size;
    }
  }
  return bytes;
}

}  // namespace

Status roomForVoskModel(const VoskModelFiles& files) {
  const sphinx::ProcessLimitRoom room = sphinx::processLimitRoom();
  if (!room.addressSpace && !room.data) return Status::Ok();
  const ModelBytes bytes = modelBytes(files);
  const std::int64_t addressSpace =
      kLoadFixedAddressSpace +
      static_cast<std::int64_t>(kLoadAddressSpacePerGraphByte * bytes.staticGraph +
                                kLoadAddressSpacePerFileByte * bytes.other) +
      kDecodeAddressSpace;
  const std::int64_t data =
      kLoadFixedData +
      static_cast<std::int64_t>(kLoadDataPerGraphByte * bytes.staticGraph +
                                kLoadDataPerFileByte * bytes.other) +
      kDecodeData;
  if (room.addressSpace && *room.addressSpace < addressSpace) {
    return Status::Error("内存不足：进程的地址空间上限（ulimit -v）只余 " +
                         mebibytes(*room.addressSpace) + "，载入模型并识别需要约 " +
                         mebibytes(addressSpace));
  }
  if (room.data && *room.data < data) {
    return Status::Error("内存不足：进程的数据段上限（ulimit -d）只余 " + mebibytes(*room.data) +
                         "，载入模型并识别需要约 " + mebibytes(data));
  }
  return Status::Ok();
}

namespace {

// A recognizer that failed in a process whose limits are nearly used up
// ran out of memory: the failure says so.
Status explainDecodeFailure(Status failed) {
  const sphinx::ProcessLimitRoom room = sphinx::processLimitRoom();
  if ((room.addressSpace && *room.addressSpace < kDecodeAddressSpace) ||
      (room.data && *room.data < kDecodeData)) {
    return Status::Error("语音识别失败：内存不足（已接近进程的内存上限 ulimit -v 或 ulimit -d）");
  }
  return failed;
}

// A failure to make a socket or a process; the file limit is named where
// it is the cause.
Status resourceFailure(int error, const char* what) {
  if (error == EMFILE || error == ENFILE) {
    return Status::Error(std::string(kVoskLoadFailed) + std::string(sphinx::kOutOfFilesReason) +
                         "（" + what + "）");
  }
  if (error == ENOMEM) return Status::Error(std::string("无法启动语音识别进程：内存不足（") + what + "）");
  return Status::Error(std::string("无法启动语音识别进程：") + what);
}

bool writeRecord(int fd, char kind, const std::string& payload) {
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  char head[5];
  head[0] = kind;
  std::memcpy(head + 1, &length, 4);
  return posix::sendAll(fd, std::string_view(head, sizeof head)) == 0 &&
         posix::sendAll(fd, payload) == 0;
}

// The bytes of `count` values of `T`, for sendAll().
template <typename T>
std::string_view bytesOf(const T* values, std::size_t count) {
  return std::string_view(reinterpret_cast<const char*>(values), count * sizeof(T));
}

// What a process of the host does first: no core file, no signal handler
// of the analysing process, nothing written to its standard streams, and
// the end of its parent is its own end.
void becomeQuietChild() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::signal(sig, SIG_DFL);
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
}

// A decoding process: reads one chunk from `fd`, decodes it, writes its
// utterances and the outcome, and ends.
[[noreturn]] void decodeChunkProcess(const std::shared_ptr<VoskModelHandle>& model,
                                     const VoskDecoderSettings& settings, int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  std::int64_t header[2];
  if (posix::readExactly(fd, header, sizeof header) != 0 || header[1] < 0) ::_exit(2);
  sphinx::AudioChunk chunk;
  chunk.startSample = header[0];
  chunk.samples.resize(static_cast<std::size_t>(header[1]));
  if (posix::readExactly(fd, chunk.samples.data(),
                         chunk.samples.size() * sizeof(std::int16_t)) != 0) {
    ::_exit(2);
  }
  const double audioSeconds =
      static_cast<double>(chunk.samples.size()) / std::max(1, model->sampleRate());
  ::alarm(static_cast<unsigned>(std::ceil(kDecodeWatchdogFixedSeconds +
                                          kDecodeWatchdogPerAudioSecond * audioSeconds)));
  VoskChunkDecoder decoder(model, settings);
  bool written = true;
  const std::atomic<bool> never{false};
  Status s = decoder.decode(
      chunk,
      [&](sphinx::Utterance u) {
        std::string payload(16, '\0');
        std::memcpy(payload.data(), &u.startSeconds, 8);
        std::memcpy(payload.data() + 8, &u.durationSeconds, 8);
        payload += u.text;
        written = written && writeRecord(fd, kUtterance, payload);
      },
      never);
  if (!written) ::_exit(2);
  if (!s.ok()) s = explainDecodeFailure(std::move(s));
  if (!(s.ok() ? writeRecord(fd, kDone, "") : writeRecord(fd, kFailed, s.description()))) {
    ::_exit(2);
  }
  ::_exit(0);
}

// Receives one descriptor sent with SCM_RIGHTS; -1 at the end of the
// stream or on failure.
int receiveFd(int control) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      return fd;
    }
  }
  return -2;  // a message without a descriptor: ignored
}

bool sendFd(int control, int fd) {
  char byte = 'R';
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  std::memset(space, 0, sizeof space);
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    n = ::sendmsg(control, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// The host: loads, answers, then forks a decoding process per request
// until the analysing process closes the control socket.
[[noreturn]] void hostMain(int control, const VoskModelFiles& files,
                           const std::vector<std::string>& libraryPaths,
                           const VoskDecoderSettings& settings) {
  becomeQuietChild();
  // Only the control socket stays open (beside the standard streams).
  if (control != 3) {
    ::dup2(control, 3);
    control = 3;
  }
  ::close_range(4, ~0U, 0);
  // Decoding processes are reaped by the kernel.
  ::signal(SIGCHLD, SIG_IGN);

  std::shared_ptr<VoskModelHandle> model;
  Status status = roomForVoskModel(files);
  if (status.ok()) {
    ::alarm(kLoadWatchdogSeconds);
    errno = 0;
    StatusOr<const VoskLibrary*> library =
        loadVoskLibrary(libraryPaths.empty() ? defaultVoskLibraryPaths() : libraryPaths);
    if (!library.ok()) {
      status = library.status();
    } else {
      StatusOr<std::shared_ptr<VoskModelHandle>> loaded =
          VoskModelHandle::load(*library.value(), files);
      if (loaded.ok()) {
        model = std::move(loaded).value();
      } else {
        status = loaded.status();
      }
    }
    // A file the library could not open because the process may open no
    // more is not a damaged model or library.
    if (!status.ok() && (errno == EMFILE || errno == ENFILE)) {
      status = Status::Error(std::string(sphinx::kOutOfFilesReason) + "（" +
                             status.description() + "）");
    }
    ::alarm(0);
  }
  const std::string answer = (status.ok() ? "1" : "0") + status.description();
  if (posix::sendAll(control, answer) != 0 || !status.ok()) {
    ::_exit(0);
  }
  while (true) {
    const int fd = receiveFd(control);
    if (fd == -1) ::_exit(0);
    if (fd < 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(control);
      decodeChunkProcess(model, settings, fd);
    }
    ::close(fd);
    // A failed fork closes the request's socket unanswered: the
    // analysing process sees the end of the stream and reports it.
  }
}

}  // namespace

namespace {

// Run as the host, before main(): glibc gives the initialisers of
// .init_array the process's arguments. Whichever executable links this
// file (the tool, or a test that analyses with Vosk) is so its own host.
void runAsHostIfAsked(int argc, char** argv, char** /*envp*/) {
  if (argc < 4 || argv == nullptr || std::strcmp(argv[0], kHostArgv0) != 0) return;
  // argv: kHostArgv0, model folder, sample rate, block seconds, library
  // paths...; the control socket is descriptor 3.
  VoskModelFiles files;
  files.modelDir = argv[1];
  files.sampleRate = std::atoi(argv[2]);
  VoskDecoderSettings settings;
  settings.blockSeconds = std::strtod(argv[3], nullptr);
  struct HostArgs {
    VoskModelFiles files;
    std::vector<std::string> libraryPaths;
    VoskDecoderSettings settings;
  };
  static HostArgs args;
  args.files = files;
  args.libraryPaths.assign(argv + 4, argv + argc);
  args.settings = settings;
  // The host runs on a thread of its own size (the main thread's stack is
  // whatever RLIMIT_STACK allows, 32 KiB under ulimit -s 32); the main
  // thread only waits, holding no lock, so the forks of the host thread
  // are sound. One malloc arena: a thread's own arena would reserve its
  // heaps in 64 MiB steps of address space.
  ::mallopt(M_ARENA_MAX, 1);
  auto run = [](void*) -> void* { hostMain(3, args.files, args.libraryPaths, args.settings); };
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) == 0 && ::pthread_attr_setstacksize(&attr, kHostStackBytes) == 0 &&
      ::pthread_create(&thread, &attr, run, nullptr) == 0) {
    ::pthread_join(thread, nullptr);
  }
  hostMain(3, args.files, args.libraryPaths, args.settings);
}

__attribute__((section(".init_array"), used)) void (*const kRunAsHostIfAsked)(int, char**,
                                                                             char**) =
    runAsHostIfAsked;

}  // namespace

StatusOr<std::unique_ptr<RecognizerHost>> RecognizerHost::start(
    const VoskModelFiles& files, std::vector<std::string> libraryPaths,
    VoskDecoderSettings settings) {
  // The host is this executable run again, not a bare fork: a fork of this
  // threaded process inherits every lock another thread held at that
  // moment (a sanitizer's allocator lock was seen to hang the host's first
  // allocation), its heap and its threads' stacks. Everything the child
  // does before exec is prepared here.
  char rate[32];
  char block[64];
  std::snprintf(rate, sizeof rate, "%d", files.sampleRate);
  std::snprintf(block, sizeof block, "%.17g", settings.blockSeconds);
  std::vector<std::string> args = {kHostArgv0, files.modelDir, rate, block};
  args.insert(args.end(), libraryPaths.begin(), libraryPaths.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return resourceFailure(errno, "无法创建套接字");
  }
  posix::UniqueFd ours(fds[0]);
  posix::UniqueFd theirs(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return resourceFailure(errno, "无法创建进程");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // dup2 clears close-on-exec; a socket already at 3 is kept by fcntl.
    if (theirs.get() == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(theirs.get(), 3) != 3) {
      ::_exit(kExecFailed);
    }
    ::execv("/proc/self/exe", argv.data());
    ::_exit(kExecFailed);
  }
  return std::unique_ptr<RecognizerHost>(new RecognizerHost(pid, std::move(ours)));
}

RecognizerHost::~RecognizerHost() {
  // Closing the control socket ends the host; the decoding processes end
  // with it (PR_SET_PDEATHSIG) or when their chunk is done.
  control_.reset();
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Status RecognizerHost::ready() {
  std::lock_guard<std::mutex> lock(mu_);
  if (answered_) return loaded_;
  answered_ = true;
  std::string answer(4096, '\0');
  ssize_t n;
  do {
    n = ::recv(control_.get(), answer.data(), answer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The host closes its socket only as it ends: how it ended says why.
    int wstatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &wstatus, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = r == pid_;
    if (reaped_ && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGALRM) {
      loaded_ = Status::Error("载入模型超过 " + std::to_string(kLoadWatchdogSeconds) +
                              " 秒仍未完成，已放弃");
    } else if (reaped_ && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == kExecFailed) {
      loaded_ = Status::Error("无法启动语音识别进程（无法运行本程序）");
    } else if (reaped_ && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) {
      loaded_ = Status::Error("语音识别进程被系统终止（可能是内存不足）");
    } else {
      loaded_ = Status::Error("语音识别进程异常退出（库或模型已损坏）");
    }
  } else if (answer[0] != '1') {
    answer.resize(static_cast<std::size_t>(n));
    loaded_ = Status::Error(answer.substr(1));
  }
  return loaded_;
}

Status RecognizerHost::decode(const sphinx::AudioChunk& chunk,
                              const std::function<void(sphinx::Utterance)>& emit,
                              const std::atomic<bool>& stop) {
  Status loaded = ready();
  if (!loaded.ok()) return Status::Error(std::string(kVoskLoadFailed) + loaded.description());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
      return Status::Error("语音识别失败：" + std::string(sphinx::kOutOfFilesReason) +
                           "（无法创建套接字）");
    }
    return Status::Error("语音识别失败：无法创建套接字");
  }
  posix::UniqueFd ours(fds[0]);
  {
    posix::UniqueFd theirs(fds[1]);
    std::lock_guard<std::mutex> lock(mu_);
    if (!sendFd(control_.get(), theirs.get())) {
      return Status::Error("语音识别失败：语音识别进程已退出");
    }
  }
  const std::int64_t header[2] = {chunk.startSample,
                                  static_cast<std::int64_t>(chunk.samples.size())};
  // The process reads the whole chunk before it answers.
  if (posix::sendAll(ours.get(), bytesOf(header, std::size(header))) != 0 ||
      posix::sendAll(ours.get(), bytesOf(chunk.samples.data(), chunk.samples.size())) != 0) {
    return Status::Error("语音识别失败：识别进程异常退出");
  }
  while (true) {
    pollfd p{ours.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (stop.load(std::memory_order_relaxed)) return Status::Error("语音识别已中止");
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char head[5];
    std::uint32_t length = 0;
    if (posix::readExactly(ours.get(), head, sizeof head) != 0) {
      return Status::Error("语音识别失败：识别进程异常退出（识别库出错）");
    }
    std::memcpy(&length, head + 1, 4);
    std::string payload(length, '\0');
    if (posix::readExactly(ours.get(), payload.data(), length) != 0) {
      return Status::Error("语音识别失败：识别进程异常退出（识别库出错）");
    }
    if (head[0] == kDone) return Status::Ok();
    if (head[0] == kFailed) return Status::Error(payload);
    if (head[0] != kUtterance || payload.size() < 16) {
      return Status::Error("语音识别失败：识别进程的回答无法读取");
    }
    sphinx::Utterance u;
    std::memcpy(&u.startSeconds, payload.data(), 8);
    std::memcpy(&u.durationSeconds, payload.data() + 8, 8);
    u.text = payload.substr(16);
    emit(std::move(u));
  }
}

}  // namespace orvo::vosk
