/*
 * Answers loopback HTTP requests with a reply that never completes. The constructor opens a stop
 * pipe and a listening socket, then starts a thread running serve(), which takes connections one
 * at a time and passes each to answer(). Accepted descriptors stay in connections_, which needs no
 * lock because the destructor reads it only after joining the thread.
 */
#include "reliability/stalling_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace orvo::reliability {
namespace {

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer's hang-up into
// an error return; otherwise SIGPIPE could end the whole test process.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StallingHttpServer::StallingHttpServer(std::size_t announced, std::size_t sent)
    : announced_(announced), sent_(sent) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, so serve() sees final descriptors. An early return above leaves the thread
  // unjoinable and port_ at 0.
  thread_ = std::thread([this] { serve(); });
}

StallingHttpServer::~StallingHttpServer() {
  // The byte wakes poll() in serve(). Descriptors are closed only after the join, so the thread
  // can't use a closed or reused number.
  if (stopWrite_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(stopWrite_, "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : connections_) ::close(fd);
  for (int fd : {listenFd_, stopRead_, stopWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string StallingHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StallingHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{stopRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a stop wins over a waiting connection.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    connections_.push_back(connection);
    answer(connection);
  }
}

void StallingHttpServer::answer(int connection) {
  // Read the request head (bounded in time: a client that sends nothing
  // gets the answer anyway).
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{connection, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Counted before the reply goes out, so a client that has seen any of it finds its request in
  // requests().
  ++requests_;
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(announced_) + "\r\n\r\n";
  // With announced 1000 and sent 100, the client gets 100 bytes and waits for 900 more.
  const std::string body(sent_, 'm');
  if (writeAll(connection, headers.data(), headers.size())) {
    writeAll(connection, body.data(), body.size());
  }
  // Then nothing: the connection stays open until the server ends.
}

}  // namespace orvo::reliability
