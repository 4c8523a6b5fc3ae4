#include "stream/relay/relay_listener.hpp"

#include "stream/session/session_manager.hpp"
#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void report_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[relay] task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "[relay] task failed\n");
  }
}

// Until the listener is closed (only a listener that lost a start race is).
asio::awaitable<void> run_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<SessionManager> manager,
                                      std::shared_ptr<const RelayConfig> config) {
  for (;;) {
    // Each connection gets a strand of its own, shared by the socket and every task of that connection.
    tcp::socket socket(Runtime::global().executor());
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor->is_open()) co_return;
    if (ec) {
      std::fprintf(stderr, "[relay] accept 失败: %s\n", ec.message().c_str());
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
  std::fprintf(stderr, "[relay] 中继已启动 ws://127.0.0.1:%u/stream\n", static_cast<unsigned>(port));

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
