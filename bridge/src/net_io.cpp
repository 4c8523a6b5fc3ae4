/*
 * Wraps blocking IPv4 and abstract Unix socket calls so that a failure comes back as an error text
 * or as -1. A descriptor returned on success belongs to the caller, while one that fails part-way
 * through setup is closed here first. The two transfer loops hide short transfers and signals, but
 * a timeout set on the socket ends them with an error text.
 */
#include "net_io.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zqw {

std::string errno_text(int err) { return std::strerror(err); }

std::variant<int, std::string> listen_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return errno_text(err);
  }
  return fd;
}

int accept_client(int listener, std::string& peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  // A failed accept must not leave an earlier address in peer.
  peer.clear();
  if (fd >= 0 && a.sin_family == AF_INET) {
    char ip[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip)) peer = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  return fd;
}

void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_receive_timeout(int fd, int ms) {
  // tv_usec has to stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  // Zero means no timeout.
  timeval t{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

void set_send_timeout(int fd, int ms) {
  timeval t{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::string read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    // A stream may deliver less than was asked for: with n = 10 and a first read of 4, the next
    // one asks for 6 bytes at offset 4.
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_text(errno);
    if (r == 0) return "early eof";
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::string write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t sent = 0;
  while (sent < n) {
    // With MSG_NOSIGNAL a closed peer yields EPIPE here instead of raising SIGPIPE.
    const ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_text(errno);
    sent += static_cast<std::size_t>(r);
  }
  return {};
}

int connect_abstract_once(const std::string& name, std::string& error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text(errno);
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  // The name may have at most 107 bytes, because sun_path holds 108 and the leading NUL takes one;
  // connect_abstract checks this before calling.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // Every byte within the length counts as part of an abstract name, so the unused tail of
  // sun_path must be left out.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    error = errno_text(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zqw
