#pragma once
// Thin wrappers over the socket calls the bridge needs: listening, whole reads and writes, abstract sockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace zqw {

// A listening TCP socket on 0.0.0.0:port, or the system's error text.
std::variant<int, std::string> listen_tcp(std::uint16_t port);

// accept() with close-on-exec; -1 on failure. peer is "a.b.c.d:port", empty when unknown.
int accept_client(int listener, std::string& peer);

void set_nodelay(int fd);
void set_receive_timeout(int fd, int ms);
void set_send_timeout(int fd, int ms);

// Reads exactly n bytes, repeating reads that a signal interrupted; "" on success, else the error text
// ("early eof" when the stream ended first).
std::string read_exact(int fd, void* buf, std::size_t n);
// Writes all n bytes; "" on success, else the error text.
std::string write_all(int fd, const void* buf, std::size_t n);

// One connection attempt to an abstract Unix-domain socket; -1 and the error text on failure.
int connect_abstract_once(const std::string& name, std::string& error);

std::string errno_text(int err);

}  // namespace zqw
