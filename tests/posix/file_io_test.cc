#include "posix/file_io.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "posix/unique_fd.h"

namespace orvo::posix {
namespace {

struct SocketPair {
  UniqueFd ours;
  UniqueFd theirs;
};

SocketPair makeSocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

std::atomic<int> interrupts{0};

void countInterrupt(int) { interrupts.fetch_add(1, std::memory_order_relaxed); }

// Raises SIGALRM every 200 µs, with a handler installed without
// SA_RESTART, so that blocking calls of this thread return EINTR or a short
// count. Threads started inside block SIGALRM (blockAlarm()) so that the
// signals reach the thread under test.
class AlarmStorm final {
 public:
  AlarmStorm() {
    interrupts = 0;
    struct sigaction action {};
    action.sa_handler = countInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 200}, {0, 200}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~AlarmStorm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  AlarmStorm(const AlarmStorm&) = delete;
  AlarmStorm& operator=(const AlarmStorm&) = delete;

  static void blockAlarm() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

// Everything the peer reads until the stream ends, in small reads.
std::string drain(int fd) {
  std::string got;
  char piece[1000];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(piece, static_cast<std::size_t>(n));
  }
}

// A socket whose send buffer is far smaller than the payload, and a peer
// that reads slowly: send() blocks, and the signals cut it short, with
// EINTR or with a part sent.
TEST(SendAllTest, DeliversEveryByteThroughInterruptedAndShortSends) {
  SocketPair pair = makeSocketPair();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string payload = pattern(std::size_t{4} << 20);
  std::string received;
  int result = -2;
  {
    AlarmStorm storm;
    std::thread peer([&] {
      AlarmStorm::blockAlarm();
      received = drain(pair.theirs.get());
    });
    result = sendAll(pair.ours.get(), payload);
    pair.ours.reset();
    peer.join();
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(interrupts.load(), 0) << "no signal arrived during the send";
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload) << "the bytes arrived altered or out of order";
}

// Without MSG_NOSIGNAL the SIGPIPE would end this test's process.
TEST(SendAllTest, PeerClosedGivesEpipeWithoutSignal) {
  SocketPair pair = makeSocketPair();
  pair.theirs.reset();
  EXPECT_EQ(sendAll(pair.ours.get(), pattern(1 << 16)), EPIPE);
}

TEST(ReadExactlyTest, ReadsTheCountAskedOrReportsTheEnd) {
  struct Case {
    std::size_t sent;
    std::size_t piece;  // the peer writes this much at a time
    std::size_t asked;
    int result;
  } const cases[] = {
      {10000, 7, 10000, 0},            // many short reads
      {10000, 10000, 4000, 0},         // less than is there: the rest stays
      {100, 30, 101, kEndOfStream},    // the stream ends one byte short
      {0, 1, 1, kEndOfStream},         // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sent " + std::to_string(c.sent) + " in pieces of " + std::to_string(c.piece) +
                 ", asked " + std::to_string(c.asked));
    SocketPair pair = makeSocketPair();
    const std::string payload = pattern(c.sent);
    std::thread peer([&] {
      for (std::size_t at = 0; at < payload.size(); at += c.piece) {
        ASSERT_EQ(writeAll(pair.theirs.get(), std::string_view(payload).substr(at, c.piece)), 0);
      }
      pair.theirs.reset();
    });
    std::string got(c.asked, '\0');
    EXPECT_EQ(readExactly(pair.ours.get(), got.data(), got.size()), c.result);
    peer.join();
    const std::size_t expected = std::min(c.sent, c.asked);
    EXPECT_TRUE(got.compare(0, expected, payload, 0, expected) == 0)
        << "the bytes read differ from those sent";
  }
}

// The peer writes slowly, so that the signals find the read blocked.
TEST(ReadExactlyTest, RetriesInterruptedReads) {
  SocketPair pair = makeSocketPair();
  const std::string payload = pattern(64 * 512);
  std::string got(payload.size(), '\0');
  int result = -2;
  {
    AlarmStorm storm;
    std::thread peer([&] {
      AlarmStorm::blockAlarm();
      for (std::size_t at = 0; at < payload.size(); at += 512) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(writeAll(pair.theirs.get(), std::string_view(payload).substr(at, 512)), 0);
      }
    });
    result = readExactly(pair.ours.get(), got.data(), got.size());
    peer.join();
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(interrupts.load(), 0) << "no signal arrived during the read";
  EXPECT_TRUE(got == payload) << "the bytes read differ from those sent";
}

TEST(ReadExactlyTest, FailedReadGivesItsErrno) {
  char byte = 0;
  EXPECT_EQ(readExactly(-1, &byte, 1), EBADF);
}

}  // namespace
}  // namespace orvo::posix
