/*
 * Shares local files over HTTP, each under a fresh URL path for as long as its handle exists.
 * lan_serve_file finds or starts a server, adds a table entry and returns the handle; the accept
 * loop passes each connection and the shared table to handle_lan_request. Handles own the server
 * while the process-wide slot only watches it through a weak pointer, so dropping the last handle
 * posts the stop. Once the loop is spawned, accept state belongs to the listener's executor; the
 * table and cancel tokens have their own mutexes.
 */
#include "commands/cloud_drive/lan_file_server.hpp"

#include "commands/cloud_drive/lan_request.hpp"
#include "db/uuid.hpp"
#include "support/async_mutex.hpp"
#include "support/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t MAX_DOWNLOADS = 32;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

}  // namespace

bool ServeCancel::cancelled() const {
  std::lock_guard l(m_);
  return cancelled_;
}

// Runs the wakers after releasing the lock: one that called cancelled or forget while m_ was held
// would lock the same mutex twice. A second cancel returns early, so each waker runs at most once.
void ServeCancel::cancel() {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard l(m_);
    if (cancelled_) return;
    cancelled_ = true;
    wakers.swap(wakers_);
  }
  for (auto& [id, wake] : wakers) wake();
}

// Testing the flag and storing the waker under one lock leaves no gap for a cancel: the waker is
// either in the map when cancel swaps it out, or runs here on the caller's thread.
std::uint64_t ServeCancel::on_cancel(std::function<void()> wake) {
  {
    std::lock_guard l(m_);
    if (!cancelled_) {
      wakers_.emplace(next_, std::move(wake));
      return next_++;
    }
  }
  wake();
  return 0;
}

// An id of 0, or one cancel has already taken, matches nothing. A waker that was swapped out can
// still run after this returns, so it must not rely on the registrant's lifetime.
void ServeCancel::forget(std::uint64_t id) {
  std::lock_guard l(m_);
  wakers_.erase(id);
}

// The listener on one strand, each connection on a strand of its own (downloads spread over the io threads).
// Stopping closes the listener and every open connection; the loop and the connections end on their own.
struct LanAcceptCore {
  explicit LanAcceptCore(asio::any_io_executor e, std::shared_ptr<ServedTable> t)
      : ex(std::move(e)), acceptor(ex), wake(ex), table(std::move(t)) {}

  // Must run on ex, like the accept loop. The flag is set first, so the loop sees it whichever
  // wait it wakes from. Each socket is closed from its own executor, where its connection uses it.
  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    wake.cancel();
    for (auto& [id, weak] : live) {
      if (auto s = weak.lock()) {
        asio::post(s->get_executor(), [s] {
          boost::system::error_code e;
          s->close(e);
        });
      }
    }
  }

  // Declared before acceptor and wake, which are constructed from it: members initialise in
  // declaration order.
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  asio::steady_timer wake;  // the loop waits on it while every download slot is taken
  std::shared_ptr<ServedTable> table;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<tcp::socket>> live;
};

class LanServer {
 public:
  LanServer(std::shared_ptr<LanAcceptCore> core, std::uint16_t port) : core_(std::move(core)), port_(port) {}
  // The last handle may be dropped on another thread than the listener's, so the stop is posted;
  // the captured core stays alive until it has run.
  ~LanServer() {
    asio::post(core_->ex, [core = core_] { core->stop(); });
  }
  std::uint16_t port() const { return port_; }
  ServedTable& table() { return *core_->table; }

 private:
  std::shared_ptr<LanAcceptCore> core_;
  std::uint16_t port_;
};

namespace {

struct ServerSlot {
  AsyncMutex start;  // held while a server is looked for or started
  std::mutex m;      // guards the two fields below
  LanServerConfig config;
  std::weak_ptr<LanServer> server;
};

ServerSlot& slot() {
  static ServerSlot s;
  return s;
}

asio::awaitable<void> lan_accept_loop(std::shared_ptr<LanAcceptCore> core) {
  for (;;) {
    if (core->stopped) co_return;
    boost::system::error_code ec;
    if (core->live.size() >= MAX_DOWNLOADS) {
      // Further clients wait in the listen queue until a download ends.
      core->wake.expires_at(asio::steady_timer::time_point::max());
      // No wake-up is lost: the count above and the handler that erases a connection both run on
      // core->ex, so none is erased between the test and this wait.
      co_await core->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto socket = std::make_shared<tcp::socket>(Runtime::global().executor());
    co_await core->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (core->stopped) co_return;
    if (ec) {
      // Accept errors such as running out of descriptors can persist; the pause keeps the loop
      // from spinning.
      asio::steady_timer pause(core->ex, ACCEPT_RETRY);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const std::uint64_t id = core->next_id++;
    core->live.emplace(id, socket);
    // The completion handler is bound to core->ex because live and wake belong there. It also
    // swallows an exception that escaped the connection, so the server carries on.
    asio::co_spawn(socket->get_executor(), handle_lan_request(socket, core->table),
                   asio::bind_executor(core->ex, [core, id](std::exception_ptr) {
                     core->live.erase(id);
                     core->wake.cancel();
                   }));
  }
}

std::string ports_busy_text(const LanServerConfig& c, const std::string& last_error) {
  std::string text = LAN_PORTS_BUSY_TEXT;
  auto fill = [&](const std::string& v) { text.replace(text.find("{}"), 2, v); };
  fill(std::to_string(c.first_port));
  fill(std::to_string(c.last_port));
  fill(last_error.empty() ? "" : ": " + last_error);
  return text;
}

Result<std::shared_ptr<LanServer>> start_server(const LanServerConfig& config) {
  auto table = std::make_shared<ServedTable>();
  auto core = std::make_shared<LanAcceptCore>(Runtime::global().executor(), table);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(config.bind_address, ec);
  if (ec) return fail(ec.message());
  std::string last_error;
  bool bound = false;
  // port is wider than 16 bits, so a range ending at 65535 finishes instead of wrapping to 0. The
  // default range allows at most 20 attempts, 17890 to 17909, each on a freshly opened acceptor.
  for (unsigned port = config.first_port; port <= config.last_port && !bound; ++port) {
    tcp::acceptor& a = core->acceptor;
    const tcp::endpoint at(address, static_cast<std::uint16_t>(port));
    boost::system::error_code err;
    a.open(at.protocol(), err);
    // A restarted server takes its old port even while earlier downloads sit in TIME_WAIT.
    if (!err) a.set_option(asio::socket_base::reuse_address(true), err);
    if (!err) a.bind(at, err);
    if (!err) a.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
      last_error = err.message();
      boost::system::error_code ignored;
      a.close(ignored);
      continue;
    }
    bound = true;
  }
  if (!bound) return fail(ports_busy_text(config, last_error));
  const tcp::endpoint local = core->acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    return fail(ec.message());
  }
  asio::co_spawn(core->ex, lan_accept_loop(core), asio::detached);
  return std::make_shared<LanServer>(core, local.port());
}

}  // namespace

ServedFile::~ServedFile() {
  std::shared_ptr<ServeCancel> cancel;
  {
    ServedTable& t = server->table();
    std::lock_guard l(t.m);
    auto it = t.files.find(url_path);
    if (it != t.files.end()) {
      // The token is taken out here but cancelled only after the table lock is released. By then
      // the entry is gone, so a request either finds nothing or holds a token about to be
      // cancelled.
      cancel = std::move(it->second.cancel);
      t.files.erase(it);
    }
  }
  if (cancel) cancel->cancel();
  // The share of the server goes with the members; the last one stops it.
}

std::uint16_t ServedFile::port() const { return server->port(); }

void lan_server_configure(LanServerConfig config) {
  ServerSlot& s = slot();
  std::lock_guard l(s.m);
  s.config = std::move(config);
}

asio::awaitable<Result<std::shared_ptr<ServedFile>>> lan_serve_file(std::string path, std::string name) {
  ServerSlot& s = slot();
  std::shared_ptr<LanServer> server;
  {
    // Held from the lookup to the store, so two callers cannot both find no server and start one
    // each.
    AsyncMutex::Guard held = co_await s.start.lock();
    LanServerConfig config;
    {
      std::lock_guard l(s.m);
      server = s.server.lock();
      config = s.config;
    }
    if (!server) {
      auto started = start_server(config);
      if (!started) co_return started.failure();
      server = std::move(*started);
      std::lock_guard l(s.m);
      s.server = server;
    }
  }
  const std::string url_path = "/" + uuid_hex() + "/" + encode_path_segment(name);
  {
    ServedTable& t = server->table();
    std::lock_guard l(t.m);
    t.files[url_path] = ServedEntry{std::move(path), std::make_shared<ServeCancel>()};
  }
  co_return std::make_shared<ServedFile>(url_path, std::move(server));
}

std::string encode_path_segment(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  static constexpr std::string_view ESCAPED = " \"#%/<>?\\`{}";
  std::string out;
  for (const char ch : name) {
    // Unsigned, since a byte such as 0xC3 may be negative as char and would index HEX wrongly. A
    // space becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9. Requests are matched against
    // this spelling without decoding.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || c >= 0x7f || ESCAPED.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0f]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string served_file_url(const std::string& address, const ServedFile& file) {
  return "http://" + address + ":" + std::to_string(file.port()) + file.url_path;
}

}  // namespace vornale
