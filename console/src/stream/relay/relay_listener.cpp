/*
 * Opens a loopback TCP listener and turns each accepted socket into a viewer connection task.
 * relay_start binds without holding the status lock, starts the accept loop, and only then records
 * the port under the lock; a caller that finds another port recorded meanwhile closes its own
 * listener and returns the recorded one. Closing the acceptor is what ends its accept loop.
 */
#include "stream/relay/relay_listener.hpp"

#include "stream/relay/relay_log.hpp"
#include "stream/session/session_manager.hpp"
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completion handler of the spawned tasks: a null pointer means a normal end. Rethrowing is the
// way to get at the exception's type and text.
void report_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    relay_log(std::string("[relay] task failed: ") + ex.what());
  } catch (...) {
    relay_log("[relay] task failed");
  }
}

// Until the listener is closed (only a listener that lost a start race is).
asio::awaitable<void> run_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<SessionManager> manager,
                                      std::shared_ptr<const RelayConfig> config) {
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  for (;;) {
    // Each connection gets a strand of its own, shared by the socket and every task of that connection.
    tcp::socket socket(Runtime::global().executor());
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor also ends a pending accept with an error, so this check comes before
    // the error branch; otherwise the closed listener would be logged as failing and retried.
    if (!acceptor->is_open()) co_return;
    if (ec) {
      const auto now = std::chrono::steady_clock::now();
      // The first failure is logged at once. With accepts failing every 100 ms, lines appear at 0
      // ms and about 1000 ms, and the failures between them only pause.
      if (!last_logged || now - *last_logged >= RELAY_ACCEPT_LOG_SPACING) {
        relay_log("[relay] accept 失败: " + ec.message());
        last_logged = now;
      }
      asio::steady_timer pause(acceptor->get_executor(), RELAY_ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor->is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex, handle_viewer_connection(std::move(socket), manager, config), report_escape);
  }
}

}  // namespace

Result<RelayStarted> relay_start(RelayState& state, const std::shared_ptr<SessionManager>& manager, RelayConfig config) {
  constexpr std::string_view POISONED = "poisoned lock: another task failed inside";
  {
    auto status = state.status.lock();
    if (!status) return fail(std::string(POISONED));
    if ((*status)->running) return RelayStarted{(*status)->port, false};
  }
  if (!manager) return fail("SessionManager 未初始化");

  auto acceptor = std::make_shared<tcp::acceptor>(Runtime::global().executor());
  boost::system::error_code ec;
  // Port 0 lets the system choose; local_endpoint() below reads the choice back.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), ec);
  if (!ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("中继端口绑定失败: " + ec.message());
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return fail("读取中继端口失败: " + ec.message());
  }
  const std::uint16_t port = bound.port();
  auto shared_config = std::make_shared<const RelayConfig>(std::move(config));
  asio::co_spawn(acceptor->get_executor(), run_accept_loop(acceptor, manager, shared_config), report_escape);
  relay_log("[relay] 中继已启动 ws://127.0.0.1:" + std::to_string(port) + "/stream");

  std::uint16_t recorded = 0;
  {
    auto status = state.status.lock();
    if (!status) {
      asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
      return fail(std::string(POISONED));
    }
    // Checked again because two callers can both pass the first check. If one records port 5001
    // while the other has bound 5002, the second closes 5002 and returns 5001 with `started`
    // false.
    if (!(*status)->running) {
      (*status)->running = true;
      (*status)->port = port;
      return RelayStarted{port, true};
    }
    recorded = (*status)->port;
  }
  // Another call recorded its listener meanwhile: retire this one.
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  return RelayStarted{recorded, false};
}

}  // namespace vornale
