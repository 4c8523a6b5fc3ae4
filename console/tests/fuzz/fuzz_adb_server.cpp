// The adb server's answers on its own socket, as the session start's commands read them: status words,
// length-prefixed texts, the v2 shell's packets and the sync service's replies. A loopback listener of this
// process plays the server; each connection the client opens gets the next piece of the input (cut as
// FuzzedDataProvider cuts strings), then the listener's end closes. The input's last byte picks the command.
#include "stream/adb/adb_socket.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace vornale;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* SERIAL = "127.0.0.2:5555";

// The pushed file of this process, removed when it ends.
struct LocalFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_adb_server." + std::to_string(getpid()) + ".jar");
  LocalFile() {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fputs("jar bytes\n", f);
      std::fclose(f);
    }
  }
  ~LocalFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The listener, and the client pointed at it (the adb "program" only has to be an ELF file).
struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  Server() {
    unsetenv("ADB_SERVER_SOCKET");
    unsetenv("ANDROID_ADB_SERVER_ADDRESS");
    unsetenv(ADB_SOCKET_ENV);
    setenv(ADB_SERVER_PORT_ENV, std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
  }
};

std::vector<std::vector<std::string>> commands(const std::string& local) {
  return {
      {"-s", SERIAL, "get-state"},
      {"connect", SERIAL},
      {"forward", "--list"},
      {"-s", SERIAL, "forward", "tcp:0", "localabstract:scrcpy_00004010"},
      {"-s", SERIAL, "forward", "--remove", "tcp:27183"},
      {"-s", SERIAL, "reverse", "localabstract:scrcpy_00004010", "tcp:27183"},
      {"-s", SERIAL, "reverse", "--remove", "localabstract:scrcpy_00004010"},
      {"-s", SERIAL, "shell", "echo ok"},
      {"-s", SERIAL, "shell", "wc -c < /data/local/tmp/scrcpy-server.jar 2>/dev/null || echo NOJAR"},
      {"-s", SERIAL, "push", local, "/data/local/tmp"},
  };
}

// Writes the piece, ends the sending side and reads what the client sends until it closes.
asio::awaitable<void> serve(tcp::socket socket, std::string piece) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::vector<std::string> pieces) {
  for (std::size_t i = 0;; ++i) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), i < pieces.size() ? pieces[i] : std::string()),
                   asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LocalFile local;
  static Server server;
  static const auto table = commands(local.path.string());
  FuzzedDataProvider in(data, size);
  const auto& args = table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)];
  std::vector<std::string> pieces;
  while (in.remaining_bytes() > 0 && pieces.size() < 4) pieces.push_back(in.ConsumeRandomLengthString(65536));

  asio::co_spawn(server.io, accept_all(server.acceptor, std::move(pieces)), asio::detached);
  // The deadline is libFuzzer's: an exchange that hangs is a finding.
  asio::co_spawn(
      server.io,
      [&]() -> asio::awaitable<void> {
        auto answer = co_await adb_socket_run("/proc/self/exe", args, std::chrono::hours(1), "adb");
        (void)answer;
        server.acceptor.cancel();
      },
      asio::detached);
  server.io.run();
  server.io.restart();
  return 0;
}
