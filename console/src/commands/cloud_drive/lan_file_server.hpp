#pragma once
// The small HTTP file server that boxes download packages from. A file is on it exactly as long as its
// ServedFile handle lives; the server itself runs only while at least one handle exists, and each start binds
// the first free port of its range again.
//
// Locks, always in this order: ServedFileRegistry, the served-files table, a served file's cancel token.
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornale {

// Where the server listens. Boxes reach it on the LAN, so it binds every IPv4 interface by default.
struct LanServerConfig {
  std::string bind_address = "0.0.0.0";
  std::uint16_t first_port = 17890;
  std::uint16_t last_port = 17909;
};

// Final once cancelled; a cancel wakes every transfer of the file that registered a waker.
class ServeCancel {
 public:
  bool cancelled() const;
  void cancel();
  // Runs `wake` at the cancel (at once when already cancelled); the returned id takes it back.
  std::uint64_t on_cancel(std::function<void()> wake);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;  // 0 is what a registration after the cancel gets
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

struct ServedEntry {
  std::string path;  // as the caller gave it; opened per request
  std::shared_ptr<ServeCancel> cancel;
};

// URL path -> entry. Shared by the server, its accept loop and its connections.
struct ServedTable {
  std::mutex m;
  std::unordered_map<std::string, ServedEntry> files;
};

class LanServer;

// One file on the server. Dropping it withdraws the file: later requests get 404, running downloads stop.
struct ServedFile {
  ServedFile(std::string path, std::shared_ptr<LanServer> s) : url_path(std::move(path)), server(std::move(s)) {}
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  ~ServedFile();

  std::uint16_t port() const;

  const std::string url_path;  // "/<32 hex digits>/<encoded name>"
  const std::shared_ptr<LanServer> server;
};

inline constexpr const char* LAN_PORTS_BUSY_TEXT = "文件服务端口 {}-{} 均被占用,无法供设备下载{}";

// The process's server slot: the configuration the next start uses (tests bind loopback in a range of their
// own) and the running server, if any.
void lan_server_configure(LanServerConfig config);

// Serves `path` under a fresh id and `name` (validated by the caller), starting the server when none runs.
boost::asio::awaitable<Result<std::shared_ptr<ServedFile>>> lan_serve_file(std::string path, std::string name);

// `name` as one URL path segment: tab, line feed and carriage return dropped; controls, non-ASCII bytes,
// space and "#%/<>?\`{} percent-encoded.
std::string encode_path_segment(std::string_view name);

// The download URL "http://<address>:<port><url path>".
std::string served_file_url(const std::string& address, const ServedFile& file);

}  // namespace vornale
