/*
 * Learns the local address from the kernel's routing: connecting a UDP socket only fixes its peer
 * and picks a source address, which getsockname then reads back. A failure at any step gives no
 * address.
 */
#include "commands/cloud_drive/lan_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornale {

std::optional<std::string> lan_address_towards(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "80", &hints, &found) != 0 || !found) return std::nullopt;
  bool connected = false;
  // Tries the resolved addresses in order until the kernel accepts one; the list is freed before
  // the outcome is tested, so neither path leaks it.
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
  }
  ::freeaddrinfo(found);
  if (!connected) return std::nullopt;

  // connect has replaced the wildcard address bound above with the chosen one.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace vornale
