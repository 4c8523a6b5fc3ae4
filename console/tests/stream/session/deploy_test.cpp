#include "stream/session/connect_fallback.hpp"
#include "stream/session/jar_identity.hpp"
#include "stream/session/scrcpy_server.hpp"
#include "stream/session/server_deploy.hpp"
#include "support/runtime.hpp"
#include "support/task_group.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vornale {
namespace {

using testing::FakeAdb;
using testing::trace_lines_with;

const std::string KEY = "127.0.0.1:5555";  // loopback: no booting check

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(TRACE_DIR_ENV, (adb_.dir() / "trace").c_str(), 1);
    trace_log_open(adb_.dir());
    adb_.set("state", "device\n");
    manager_ = SessionManager::create(adb_.path(), STAND_IN_JAR, std::nullopt, nullptr);
    id_ = *jar_fingerprint(STAND_IN_JAR);
    remote_ = device_jar_path(id_.fingerprint);
  }
  void TearDown() override {
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
  }
  std::string run(const std::string& key = KEY, DeviceSessionPtr session = nullptr, const BridgeSelfHeal* heal = nullptr) {
    auto fut = boost::asio::co_spawn(
        Runtime::global().executor(),
        [&]() -> boost::asio::awaitable<std::string> {
          auto r = co_await ensure_server_jar(adb_.path(), key, session, manager_->jar_path(), manager_->pushed_jars(), span_, cancel_, true, heal);
          co_return r ? (*r ? "connected" : "online") : r.error();
        },
        boost::asio::use_future);
    return fut.get();
  }
  std::size_t trace_count(const std::vector<std::string>& parts) {
    return trace_lines_with(adb_.dir() / "trace" / TRACE_LOG_FILE, parts).size();
  }
  std::optional<std::string> recorded(const std::string& key = KEY) {
    auto jars = manager_->pushed_jars()->lock_anyway();
    auto it = jars->find(key);
    return it == jars->end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  FakeAdb adb_;
  std::shared_ptr<SessionManager> manager_;
  JarIdentity id_;
  std::string remote_;
  TraceSpanPtr span_ = stream_trace_begin("conn", KEY, 1);
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Deploy, PushesOnlyWhenTheDeviceLacksTheJar) {
  EXPECT_EQ(remote_, "/data/local/tmp/.vornale-scrcpy-4.1-" + id_.fingerprint + ".jar");
  adb_.set("shell_out", "NOJAR\n");
  EXPECT_EQ(run(), "online");
  EXPECT_TRUE(adb_.has("pushed"));
  EXPECT_EQ(adb_.log().back(), "-s " + KEY + " push " + std::string(STAND_IN_JAR) + " " + remote_);
  EXPECT_EQ(trace_count({"ph=push_jar", "bytes=" + std::to_string(id_.size)}), 1u);
  EXPECT_EQ(recorded(), id_.fingerprint);

  // Recorded: only the readiness check runs.
  const std::size_t before = adb_.log().size();
  EXPECT_EQ(run(), "online");
  EXPECT_EQ(adb_.log().size(), before + 1);
  EXPECT_EQ(adb_.log().back(), "-s " + KEY + " get-state");
  EXPECT_EQ(trace_count({"ph=jar_reuse", "cached=1"}), 1u);
}

TEST_F(Deploy, SameSizeOnTheDeviceIsReused) {
  adb_.set("shell_out", std::to_string(id_.size) + "\n");
  EXPECT_EQ(run(), "online");
  EXPECT_FALSE(adb_.has("pushed"));
  EXPECT_EQ(trace_count({"ph=jar_reuse", "bytes=" + std::to_string(id_.size) + " cached=0"}), 1u);
  EXPECT_EQ(recorded(), id_.fingerprint);

  // Another size under the same name is pushed over.
  manager_->pushed_jars()->lock_anyway()->clear();
  adb_.set("shell_out", std::to_string(id_.size + 1) + "\n");
  EXPECT_EQ(run(), "online");
  EXPECT_TRUE(adb_.has("pushed"));
}

TEST_F(Deploy, FailuresAndCancellation) {
  adb_.set("shell_out", "12ab\n");
  EXPECT_EQ(run(), "设备不可用（" + KEY + "）: 12ab");
  EXPECT_EQ(recorded(), std::nullopt);

  adb_.set("shell_out", "NOJAR\n");
  cancel_->store(true);
  EXPECT_EQ(run(), "连接已取消（会话重启或关闭）");
  EXPECT_FALSE(adb_.has("pushed"));
  EXPECT_EQ(recorded(), std::nullopt);
  cancel_->store(false);

  adb_.set("push_err", "adb: error: no space left\n");
  EXPECT_EQ(run(), "adb push scrcpy-server 失败: adb: error: no space left");

  // A network key whose adb port is closed: booting, nothing run at all.
  const std::size_t before = adb_.log().size();
  EXPECT_EQ(run("127.0.0.2:1"), "ERR_DEVICE_STARTING|等待云机ADB上线: 端口未监听（127.0.0.2:1）");
  EXPECT_EQ(adb_.log().size(), before);
}

TEST_F(Deploy, BridgeSelfHealOnlyAfterADirectFailure) {
  adb_.set("shell_out", "NOJAR\n");
  auto session = std::make_shared<DeviceSession>(KEY, nullptr, StreamOptions{}, DirectRequest{27183, 27184});
  int pings = 0, boots = 0;
  BridgeSelfHeal heal{
      [&](std::string host, std::uint16_t video, std::uint16_t control, int attempts) -> boost::asio::awaitable<bool> {
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(video, 27183);
        EXPECT_EQ(control, 27184);
        EXPECT_EQ(attempts, 3);
        ++pings;
        co_return false;
      },
      [&]() -> boost::asio::awaitable<Result<void>> {
        ++boots;
        co_return fail("bridge push failed");
      }};
  EXPECT_EQ(run(KEY, session, &heal), "online");
  EXPECT_EQ(pings, 0);
  session->direct_failed = true;
  EXPECT_EQ(run(KEY, session, &heal), "online");  // cached: no self-heal on that path
  manager_->pushed_jars()->lock_anyway()->clear();
  EXPECT_EQ(run(KEY, session, &heal), "online");
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(trace_count({"ph=bridge_selfheal_fail", "err=bridge_push_failed"}), 1u);
}

TEST_F(Deploy, SpawnServerRunsTheOptionListThroughAdbShell) {
  SpawnRequest req{adb_.path(), KEY, remote_, 0x4010, ServerOptions{1280, 60, 8000000, 128000, false}, false, span_};
  {
    auto proc = spawn_server(req);
    ASSERT_TRUE(proc) << proc.error();
    EXPECT_GT(proc->pid(), 0);
    EXPECT_TRUE(testing::FakeAdb::wait_until([&] { return proc->exited(); }));
  }
  EXPECT_EQ(adb_.log().back(), "-s " + KEY + " shell CLASSPATH=" + remote_ +
                                   " app_process / com.genymobile.scrcpy.Server 4.1 scid=00004010 log_level=error "
                                   "tunnel_forward=false video=true audio=false video_codec=h264 max_fps=60 "
                                   "video_bit_rate=8000000 cleanup=false max_size=1280");
  EXPECT_EQ(trace_count({"ph=spawn_server", "tunnel_forward=false"}), 1u);
}

// A reverse attempt whose server ends without connecting (here at once; on a box, when adb lost the instance
// under the server's start) gives way to the other tunnel mode when the server has ended, with a text that says
// so, not after the whole accept limit with a timeout.
TEST_F(Deploy, ReverseAttemptEndsWithItsServer) {
  adb_.set("shell_out", "NOJAR\n");
  auto session = std::make_shared<DeviceSession>(KEY, nullptr, StreamOptions{}, std::nullopt);
  const AttemptContext ctx{SessionContext{adb_.path(), STAND_IN_JAR, KEY, std::nullopt, manager_->pushed_jars()},
                           span_, cancel_, nullptr};
  auto fut = boost::asio::co_spawn(
      Runtime::global().executor(),
      [&]() -> boost::asio::awaitable<std::string> {
        TaskGroup tasks(co_await boost::asio::this_coro::executor);
        auto r = co_await connect_with_fallback(session, ctx, tasks);
        co_return r ? std::string("connected") : r.error();
      },
      boost::asio::use_future);
  const std::string err = fut.get();
  EXPECT_EQ(trace_count({"ph=tunnel_failed", "mode=Reverse", "err=server_已退出，设备未反连_video_socket"}), 1u);
  EXPECT_EQ(trace_count({"ph=tunnel_failed", "超时"}), 0u);
  // The forward attempt ran next (the stand-in adb gives it no port).
  EXPECT_NE(err.find("adb forward"), std::string::npos) << err;
}

}  // namespace
// The tunnel beside the jar step: an instance that adb has not connected yet refuses it, and it is opened again
// as soon as the jar step has connected the instance, so the jar's push (which here ends only once a reverse
// tunnel stands) does not hold it up.
TEST_F(Deploy, TunnelBesideTheJarOpensOnceTheInstanceIsConnected) {
  struct Case {
    const char* name;
    bool connected_before;
    std::size_t reverses;
    const char* outcome;
  };
  const Case cases[] = {
      {"already connected: one tunnel, beside the jar", true, 1, "online"},
      {"not connected yet: refused, then opened after the connect", false, 2, "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdb adb;
    adb.set("needs_connection", "");
    adb.set("push_waits_for_reverse", "");
    adb.set("shell_out", "NOJAR\n");
    adb.set("state_connected", "device\n");
    if (c.connected_before) adb.set("connected", "");
    auto session = std::make_shared<DeviceSession>(KEY, nullptr, StreamOptions{}, std::nullopt);
    const AttemptContext ctx{SessionContext{adb.path(), STAND_IN_JAR, KEY, std::nullopt, std::make_shared<PushedJars>()},
                             span_, cancel_, nullptr};
    auto fut = boost::asio::co_spawn(
        Runtime::global().executor(),
        [&]() -> boost::asio::awaitable<std::string> {
          auto r = co_await deploy_beside_adb_tunnel(session, ctx, 7, TunnelMode{TunnelMode::Kind::REVERSE, 0, 0});
          if (r.jar_error) co_return "jar: " + *r.jar_error;
          if (!r.tunnel) co_return "tunnel: " + r.tunnel.error();
          co_return r.tunnel->listener ? std::string(c.outcome) : std::string("no listener");
        },
        boost::asio::use_future);
    EXPECT_EQ(fut.get(), c.outcome);
    EXPECT_TRUE(adb.has("pushed"));
    std::size_t reverses = 0;
    for (const auto& line : adb.log()) reverses += line.find(" reverse localabstract:") != std::string::npos;
    EXPECT_EQ(reverses, c.reverses);
  }
}

}  // namespace vornale
