#pragma once
// Test peers of the LAN file server: raw HTTP clients on loopback, runs of free ports, Debian's curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vornale::test {

// A TCP connection to 127.0.0.1:port; fd < 0 when refused. A small `receive_buffer` (bytes) keeps the sender
// waiting for room as soon as this client reads slower than it sends.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Up to `limit` bytes, waiting at most `wait` for each piece; `closed` tells whether the peer ended.
  std::string read(std::size_t limit, std::chrono::milliseconds wait, bool* closed = nullptr) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (closed) *closed = false;
    char buf[65536];
    while (out.size() < limit) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the peer closes (or `wait` passes without a byte).
  std::string read_all(std::chrono::milliseconds wait = std::chrono::seconds(10), bool* closed = nullptr) {
    return read(SIZE_MAX, wait, closed);
  }

 private:
  int fd_ = -1;
};

// Listening sockets held on `count` consecutive loopback ports, found free at run time.
class PortRun {
 public:
  explicit PortRun(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int base = 20000 + static_cast<int>(rng() % 30000);
      std::vector<int> fds;
      for (int p = base; p < base + count; ++p) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(p));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
          ::close(fd);
          break;
        }
        fds.push_back(fd);
      }
      if (static_cast<int>(fds.size()) == count) {
        first = static_cast<std::uint16_t>(base);
        last = static_cast<std::uint16_t>(base + count - 1);
        fds_ = std::move(fds);
        return;
      }
      for (int fd : fds) ::close(fd);
    }
  }
  PortRun(const PortRun&) = delete;
  PortRun& operator=(const PortRun&) = delete;
  ~PortRun() { release(); }
  // Frees the ports for the server under test.
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::uint16_t first = 0;
  std::uint16_t last = 0;

 private:
  std::vector<int> fds_;
};

// Runs a command and returns its standard output.
inline std::string run_capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (p) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, p.get());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace vornale::test
