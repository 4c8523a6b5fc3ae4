// What a failed direct attempt leaves behind: a busy bridge keeps direct mode available, any other failure
// marks it failed and falls back to forward, and a cancel (the session closing while the attempt reads the
// bridge's head) does neither.
#include "stream/session/connect_fallback.hpp"
#include "support/task_group.hpp"

#include "stream/run_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vornale {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr const char* HEAD_CANCELLED = "读直连回放头失败: Operation canceled";

asio::awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Direct seams whose open succeeds and whose connect fails with `error`, or (with no error) waits for the
// bridge's head until the attempt is cancelled, failing as the real head read then does.
std::shared_ptr<const DirectHooks> hooks(std::optional<std::string> error, std::shared_ptr<int> opens) {
  auto h = std::make_shared<DirectHooks>();
  h->open = [opens](const AttemptContext&, DeviceSessionPtr, std::uint32_t scid,
                    TunnelMode mode) -> asio::awaitable<Result<OpenedTunnel>> {
    ++*opens;
    co_return OpenedTunnel{scid, mode, nullptr, mode.video_port};
  };
  h->connect = [error](const AttemptContext&, OpenedTunnel, DeviceSessionPtr, StreamOptions,
                       TaskGroup&) -> asio::awaitable<Result<ConnectedStreams>> {
    if (error) co_return fail(*error);
    asio::steady_timer head(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await head.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail(ec ? std::string(HEAD_CANCELLED) : std::string("head arrived"));
  };
  return h;
}

// Runs one connection step; with `close_after` it is cancelled then, as the supervisor does on a close.
std::string connect_once(DeviceSessionPtr session, std::shared_ptr<const DirectHooks> direct,
                         std::optional<std::chrono::milliseconds> close_after) {
  auto outcome = std::make_shared<std::string>("(no outcome)");
  auto step = [](DeviceSessionPtr s, std::shared_ptr<const DirectHooks> d,
                 std::shared_ptr<std::string> out) -> asio::awaitable<void> {
    TaskGroup tasks(co_await asio::this_coro::executor);
    AttemptContext ctx{SessionContext{"/nonexistent/adb", STAND_IN_JAR, s->device_key, std::nullopt,
                                      std::make_shared<PushedJars>()},
                       nullptr, std::make_shared<std::atomic<bool>>(false), std::move(d)};
    auto op = connect_with_fallback(s, ctx, tasks);
    auto r = co_await std::move(op);
    *out = r ? std::string("connected") : r.error();
  };
  auto body = [&]() -> asio::awaitable<bool> {
    if (!close_after) {
      auto op = step(session, direct, outcome);
      co_await std::move(op);
      co_return true;
    }
    auto race = step(session, direct, outcome) || wait(*close_after);
    co_await std::move(race);
    co_return true;
  };
  testing::run_task(body());
  return *outcome;
}

TEST(ConnectFallback, DirectFailureRules) {
  struct Case {
    const char* name;
    std::optional<std::string> error;  // none: the head never comes and the session closes meanwhile
    bool direct_failed;
    bool fell_back;
  };
  const std::vector<Case> cases{
      {"busy bridge", std::string("ERR_BUSY|桥接拒绝会话（ERR_BUSY）"), false, true},
      {"other failure", std::string("读直连回放头失败: early eof"), true, true},
      {"closed during the head read", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<DeviceSession>("127.0.0.1:9", nullptr, StreamOptions{}, DirectRequest{27183, 27184});
    auto opens = std::make_shared<int>(0);
    const std::string got = connect_once(session, hooks(c.error, opens),
                                         c.error ? std::nullopt : std::optional<std::chrono::milliseconds>(200ms));
    EXPECT_EQ(session->direct_failed.load(), c.direct_failed) << c.name;
    EXPECT_EQ(*opens, 1) << c.name;
    // The forward fallback fails at the jar step here (no adb): its error, not the direct one, is the outcome.
    if (c.fell_back) {
      EXPECT_NE(got, *c.error) << c.name;
      EXPECT_NE(got, DEPLOY_CANCELLED) << c.name;
    } else {
      EXPECT_EQ(got, DEPLOY_CANCELLED) << c.name;
      EXPECT_FALSE(session->last_tunnel.lock_anyway()->has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vornale
