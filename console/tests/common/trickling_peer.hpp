#pragma once
// A stand-in box or instance on loopback that answers one request with a body far past what a reader should
// take in: the first `burst` bytes at once, the rest a little at a time, each piece only after a pause in
// which it watches for the reader hanging up. It reports how much of the body it got out before the reader
// closed the connection (tests only).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>

namespace vornale::test {

struct TrickleOutcome {
  std::string request;  // head and body as received
  std::size_t sent = 0;  // bytes of the answer's body that went out
  bool hung_up = false;  // the reader closed the connection before the body's end
};

class TricklingPeer {
 public:
  static constexpr std::size_t PIECE = 512;
  // Pieces after the burst: at one per pause, a reader that keeps reading takes half a minute to get them, and
  // one that stops reading has that long to hang up.
  static constexpr std::size_t PIECES = 1500;
  static constexpr int PAUSE_MS = 20;

  // Answers `status` with body() (its whole length announced), of which `burst` bytes go out at once.
  TricklingPeer(int status, std::string content_type, std::size_t burst)
      : body_(pattern(burst + PIECES * PIECE)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    const int listener = listener_;
    outcome_ = std::async(std::launch::async, [listener, status, content_type, body = body_, burst] {
      return serve(listener, status, content_type, body, burst);
    });
  }
  ~TricklingPeer() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting, so the peer's thread ends
    if (outcome_.valid()) outcome_.wait();
    ::close(listener_);
  }
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when no loopback port could be had
  const std::string& body() const { return body_; }
  TrickleOutcome outcome() { return outcome_.get(); }

 private:
  // Printable bytes that show where any cut fell.
  static std::string pattern(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  static bool send_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits up to PAUSE_MS for the reader to hang up (end of stream or a reset); true when it has.
  static bool hung_up_within_pause(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, PAUSE_MS) <= 0) return false;
    char c;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }

  static TrickleOutcome serve(int listener, int status, const std::string& content_type, const std::string& body,
                              std::size_t burst) {
    TrickleOutcome out;
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return out;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || out.request.size() < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.request.append(buf, static_cast<std::size_t>(n));
      const auto end = out.request.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const auto at = out.request.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoull(out.request.substr(at + 16)) : 0);
      }
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    bool open = send_all(c, head.data(), head.size()) && send_all(c, body.data(), burst);
    if (open) out.sent = burst;
    while (open && out.sent < body.size()) {
      if (hung_up_within_pause(c)) break;
      const std::size_t n = std::min(PIECE, body.size() - out.sent);
      open = send_all(c, body.data() + out.sent, n);
      if (open) out.sent += n;
    }
    out.hung_up = out.sent < body.size();
    ::close(c);
    return out;
  }

  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<TrickleOutcome> outcome_;
};

}  // namespace vornale::test
