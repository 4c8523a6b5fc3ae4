/*
 * Tests the adb layer, from finding the program to talking with its server. Many tests run a fake
 * adb with prepared answers and a log of the command lines it got, so they can check which
 * commands ran and in what order; trace lines show the steps in between. The socket tests put a
 * listener in the server's place and pass its port through the environment. Environment variables,
 * the restart gate and the trace log belong to the whole process, so what one test leaves behind
 * would reach the next.
 */
#include "stream/adb/adb.hpp"
#include "stream/adb/adb_async.hpp"
#include "stream/adb/adb_locate.hpp"
#include "stream/adb/adb_socket.hpp"
#include "stream/adb/adb_warm.hpp"
#include "support/runtime.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vornale {
namespace {

using testing::FakeAdb;
using testing::trace_lines_with;
using namespace std::chrono_literals;

const std::string LOCAL = "127.0.0.1:5555";  // a loopback key: no port probes

// A TCP listener on a 127.0.0.N address, for targets whose adb port must accept.
class Listener {
 public:
  // The address starts zeroed, so bind gets port 0 and the kernel picks a free one, which
  // getsockname then reads back in network byte order. The kernel completes connections from the
  // backlog, so a client can connect although nobody calls accept.
  explicit Listener(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    target_ = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd_); }
  const std::string& target() const { return target_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string target_;
};

// A port on 127.0.0.2 with nothing listening.
std::string closed_target() {
  std::string t;
  { t = Listener("127.0.0.2").target(); }
  // The listener's block has ended and its destructor has closed the socket, so the caller gets a
  // real address that refuses connections.
  return t;
}

class AdbOps : public ::testing::Test {
 protected:
  // The folder variable is set before the log is opened, because the tests look for their trace
  // lines in that folder. The gate is reset because a claim from an earlier test would still
  // count.
  void SetUp() override {
    log_dir_ = adb_.dir() / "trace";
    ::setenv(TRACE_DIR_ENV, log_dir_.c_str(), 1);
    trace_log_open(adb_.dir());
    adb_restart_gate().reset();
    // The gate reads the test's own time, so a test moves 59 s ahead by changing now_ and doesn't
    // sleep.
    adb_restart_gate().set_clock([this] { return now_; });
    span_ = stream_trace_begin("conn", "dev", 1);
  }
  void TearDown() override {
    // The clock callback holds this, so it must be removed before the fixture is destroyed.
    adb_restart_gate().set_clock({});
    adb_restart_gate().reset();
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
  }
  std::vector<std::string> steps(const std::string& phase) {
    // The space after the phase ends the match, so adb_connect doesn't also find
    // adb_connect_retry.
    return trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ev=step ph=" + phase + " "});
  }
  std::size_t count_log(const std::string& line) {
    const auto lines = adb_.log();
    // The whole line must be equal, so a count for "connect" leaves out "disconnect" lines with
    // the same target.
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  FakeAdb adb_;
  std::filesystem::path log_dir_;
  // Far from the clock's zero, so a test can also step backwards.
  AdbRestartGate::Clock::time_point now_ = AdbRestartGate::Clock::time_point(std::chrono::hours(1000));
  TraceSpanPtr span_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(AdbOps, OnlineTargetNeedsNoConnect) {
  adb_.set("state", "device\n");
  // The target's port is closed, so a run that went past get-state to the port probe would fail. A
  // result of false means that the device was online already and no connect was made.
  for (bool wait_online : {false, true}) {
    SCOPED_TRACE(wait_online);
    const auto r = wait_online ? adb_connect_wait_online(adb_.path(), closed_target(), span_, cancel_)
                               : adb_ensure_connected(adb_.path(), closed_target(), span_, cancel_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(adb_.log().size(), 2u);  // two get-state calls, no connect and no probe error
  EXPECT_EQ(steps("adb_probe").size(), 2u);
}

TEST_F(AdbOps, OfflineTransportIsDisconnectedThenConnected) {
  adb_.set("state_err", "error: device offline\n");
  adb_.set("state_connected", "device\n");
  adb_.set("connect_out", "already connected to " + LOCAL + "\n");
  const auto r = adb_ensure_connected(adb_.path(), LOCAL, span_, cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const auto log = adb_.log();
  // log[0] is the state probe. The disconnect has to come first, because adb answers "already
  // connected" for a transport it still holds and leaves it as it is.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[1], "disconnect " + LOCAL);
  EXPECT_EQ(log[2], "connect " + LOCAL);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_probe", "state=offline"}).size(), 1u);
  EXPECT_EQ(steps("adb_disconnect").size(), 1u);
  // The text says only "already connected"; the attempt succeeds because its first poll reads the
  // state device.
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE,
                             {"ph=adb_connect ", "attempt=0 polls=1 state=device msg=already_connected_to_" + LOCAL})
                .size(),
            1u);
}

TEST_F(AdbOps, FourFailedAttemptsRestartTheServerOnlyInTheLast) {
  adb_.set("connect_refuses", "");
  adb_.set("connect_out", "failed to connect to '" + LOCAL + "': Connection refused\n");
  auto r = adb_ensure_connected(adb_.path(), LOCAL, span_, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "adb 连接 " + LOCAL + " 失败: failed to connect to '" + LOCAL + "': Connection refused");
  EXPECT_EQ(count_log("connect " + LOCAL), 4u);
  EXPECT_EQ(count_log("kill-server"), 1u);
  EXPECT_EQ(count_log("start-server"), 1u);
  EXPECT_EQ(count_log("-s " + LOCAL + " get-state"), 41u);  // the probe and 10 polls per attempt
  // Attempts count from 0, so attempt=3 is the fourth. All devices share one adb server and a
  // restart cuts off the others, so it is kept for the last attempt.
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_kill_server ", "attempt=3 killed=true"}).size(), 1u);
  EXPECT_EQ(steps("adb_connect_retry").size(), 4u);

  // Within 60 s of that restart another device's last attempt is refused one; at 60 s it runs again.
  now_ += 59s;
  r = adb_ensure_connected(adb_.path(), LOCAL, span_, cancel_);
  EXPECT_EQ(count_log("kill-server"), 1u);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_kill_server ", "killed=false"}).size(), 1u);
  now_ += 1s;
  // Exactly 60 s after the first restart. The refused claim at 59 s must not have been recorded,
  // or only 1 s would have passed since then.
  EXPECT_TRUE(adb_restart_server(adb_.path()));
}

TEST_F(AdbOps, RestartGateSpacing) {
  EXPECT_TRUE(adb_restart_gate().try_claim());
  now_ += 59999ms;
  EXPECT_FALSE(adb_restart_gate().try_claim());
  now_ -= 10s;  // a clock earlier than the record refuses too
  EXPECT_FALSE(adb_restart_gate().try_claim());
  // 59999 ms, back 10 s, then forward 10 s and 1 ms lands on 60000 ms after the first claim, so
  // the limit itself is already enough.
  now_ += 10s + 1ms;
  EXPECT_TRUE(adb_restart_gate().try_claim());
}

TEST_F(AdbOps, ClosedPortMeansStillStarting) {
  const std::string target = closed_target();
  // Both forms report a port with no listener as a device that is still starting, in the same
  // words, and they stop before any connect, as the last check shows.
  const std::string want = "ERR_DEVICE_STARTING|等待云机ADB上线: 端口未监听（" + target + "）";
  auto full = adb_ensure_connected(adb_.path(), target, span_, cancel_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), want);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_port_closed", "target=" + target}).size(), 1u);
  auto short_form = adb_connect_wait_online(adb_.path(), target, span_, cancel_);
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(), want);
  EXPECT_EQ(count_log("connect " + target), 0u);
}

TEST_F(AdbOps, WaitOnlineJudgesTheConnectText) {
  adb_.set("connect_out", "connected to " + LOCAL + "\n");
  auto ok = adb_connect_wait_online(adb_.path(), LOCAL, span_, cancel_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_connect ", "msg=connected_to_" + LOCAL}).size(), 1u);

  // A refused connect means that the device isn't ready and says nothing against the server, so
  // the result is the starting error and kill-server isn't run.
  adb_.set("connect_out", "failed to connect to '" + LOCAL + "': Connection refused\n");
  auto refused = adb_connect_wait_online(adb_.path(), LOCAL, span_, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "ERR_DEVICE_STARTING|等待云机ADB上线: failed to connect to '" + LOCAL + "': Connection refused");
  EXPECT_EQ(count_log("kill-server"), 0u);
  EXPECT_EQ(steps("adb_wait_online").size(), 1u);
}

TEST_F(AdbOps, WaitOnlineRecoversAStaleServer) {
  // Unlike LOCAL, this target gets a port probe. Without a listener the call would end with the
  // starting error before it reached the connect.
  Listener box("127.0.0.3");
  adb_.set("state_err", "error: device unauthorized.\n");
  adb_.set("connect_refuses", "");
  adb_.set("connect_out", "error: protocol fault (couldn't read status): Connection reset by peer\n");
  // Connect gives the protocol fault until the server has been restarted, so the success below
  // depends on the restart.
  adb_.set("connect_out_restarted", "connected to " + box.target() + "\n");
  adb_.set("state_connected", "device\n");
  auto r = adb_connect_wait_online(adb_.path(), box.target(), span_, cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_stale_transport", "state=unauthorized"}).size(), 1u);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_kill_server_stale", "killed=true"}).size(), 1u);
  EXPECT_EQ(trace_lines_with(log_dir_ / TRACE_LOG_FILE, {"ph=adb_recovered", "after=kill-server"}).size(), 1u);
  EXPECT_EQ(count_log("disconnect " + box.target()), 1u);
}

TEST_F(AdbOps, CancelAndTimeoutTexts) {
  // The flag is set before the calls, so both end as cancelled. Only the first form names the
  // target in its text.
  cancel_->store(true);
  EXPECT_EQ(adb_ensure_connected(adb_.path(), LOCAL, span_, cancel_).error(),
            "adb 连接 " + LOCAL + " 已取消（会话重启或关闭）");
  EXPECT_EQ(adb_connect_wait_online(adb_.path(), LOCAL, span_, cancel_).error(), "adb 连接已取消（会话重启或关闭）");
  // Cleared again, or the timeout case would end as a cancellation.
  cancel_->store(false);
  // The fake's 5 s are longer than the 3000 ms limit, so the child is ended before it answers.
  adb_.set("connect_sleep", "5");
  EXPECT_EQ(adb_ensure_connected(adb_.path(), LOCAL, span_, cancel_).error(),
            "adb connect 失败: adb connect 超时（3000ms），子进程已终止");
}

TEST_F(AdbOps, RemoteSizeAndPush) {
  const std::string serial = "127.0.0.2:30000";
  struct Case {
    const char* out;
    const char* err;
    // nullopt marks a row that must fail with the text in error.
    std::optional<bool> differs;
    const char* error;
  };
  // The local size is 1234. A missing file counts as different, and +1234 is the same number. Text
  // that isn't a size is an error and not a difference, so an unreachable device isn't mistaken
  // for one with an outdated file.
  for (const Case c : {Case{"NOJAR\n", "", true, ""}, Case{"1234\n", "", false, ""}, Case{"+1234\n", "", false, ""},
                       Case{"99\n", "", true, ""},
                       Case{"12ab\n", "", std::nullopt, "设备不可用（127.0.0.2:30000）: 12ab"},
                       Case{"", "error: device offline\n", std::nullopt, "设备不可用（127.0.0.2:30000）: error: device offline"}}) {
    SCOPED_TRACE(c.out);
    adb_.set("shell_out", c.out);
    adb_.set("shell_err", c.err);
    const auto r = adb_remote_size_differs(adb_.path(), serial, "/data/local/tmp/x.jar", 1234);
    if (c.differs) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.differs);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The device's shell runs this line: if the file can't be read, wc fails and NOJAR is printed in
  // its place, which tells a missing file from an empty one.
  EXPECT_EQ(adb_.log().back(), "-s " + serial + " shell wc -c < /data/local/tmp/x.jar 2>/dev/null || echo NOJAR");

  ASSERT_TRUE(adb_push(adb_.path(), serial, "/tmp/local.jar", "/data/local/tmp/x.jar"));
  EXPECT_EQ(adb_.log().back(), "-s " + serial + " push /tmp/local.jar /data/local/tmp/x.jar");
  adb_.set("push_err", "adb: error: failed to copy\n");
  EXPECT_EQ(adb_push(adb_.path(), serial, "/tmp/local.jar", "/r").error(),
            "adb push scrcpy-server 失败: adb: error: failed to copy");

  // A program that can't be started gives the system's error text for the size check and the push.
  // The state query has no error text to return, so it answers nullopt.
  const std::filesystem::path missing = adb_.dir() / "no-adb";
  EXPECT_EQ(adb_remote_size_differs(missing, serial, "/r", 1).error(),
            "adb shell 失败: No such file or directory (os error 2)");
  EXPECT_EQ(adb_push(missing, serial, "/l", "/r").error(), "adb push 失败: No such file or directory (os error 2)");
  EXPECT_EQ(adb_get_state(missing, serial), std::nullopt);
}

TEST_F(AdbOps, AsyncFormsHandOnResults) {
  adb_.set("state", "device\n");
  adb_.set("shell_out", "NOJAR\n");
  // The coroutine runs on the runtime and uses this test's locals by reference, so get() has to
  // return before they go out of scope.
  auto fut = boost::asio::co_spawn(
      Runtime::global().executor(),
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto ready = co_await adb_ready_check(adb_.path(), LOCAL, span_, cancel_, true);
        auto probe = co_await remote_size_probe(adb_.path(), LOCAL, "/data/local/tmp/x", 1);
        co_return std::vector<std::string>{ready ? (*ready ? "connected" : "online") : ready.error(),
                                           probe ? (*probe ? "differs" : "same") : probe.error()};
      },
      boost::asio::use_future);
  // The state is device already, so nothing was connected; NOJAR means the file is missing and
  // therefore differs.
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"online", "differs"}));

  Listener open("127.0.0.4");
  const std::string closed = closed_target();
  auto ports = boost::asio::co_spawn(
      Runtime::global().executor(),
      [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        co_return std::make_pair(co_await adb_port_open_async(open.target(), 600ms),
                                 co_await adb_port_open_async(closed, 600ms));
      },
      boost::asio::use_future);
  EXPECT_EQ(ports.get(), std::make_pair(true, false));
}

// A port that accepts and resets at once (as an instance whose adb refuses the handshake) is open: it
// accepted. Many tries, so that some resets land before the probe looks at its socket.
TEST(AdbPortProbe, AcceptedThenResetCountsAsOpen) {
  Listener reset("127.0.0.1");
  std::atomic<bool> stop{false};
  std::thread resetter([&] {
    while (!stop) {
      // The 20 ms limit lets the loop look at stop again. A blocking accept would wait for a
      // connection that never comes, and join() with it.
      pollfd p{reset.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(reset.fd(), nullptr, nullptr);
      if (c < 0) continue;
      // Linger switched on with a time of zero makes close send a reset in place of the normal end
      // of a connection.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    }
  });
  int open_sync = 0, open_async = 0;
  for (int i = 0; i < 40; ++i) {
    open_sync += adb_port_open(reset.target(), 3000ms) ? 1 : 0;  // a generous limit: the reset is what is tested
    open_async += boost::asio::co_spawn(Runtime::global().executor(), adb_port_open_async(reset.target(), 3000ms),
                                        boost::asio::use_future)
                      .get()
                      ? 1
                      : 0;
  }
  // The thread uses stop and the listener by reference, so it must have ended before they are
  // destroyed.
  stop = true;
  resetter.join();
  EXPECT_EQ(open_sync, 40);
  EXPECT_EQ(open_async, 40);
}

TEST(AdbWarm, StartsTheServerAndConnectsTheFirst24Targets) {
  FakeAdb adb;
  std::vector<std::string> targets;
  targets.push_back("emulator-5554");  // no ":": skipped, but counts towards the 24
  for (int i = 1; i < 30; ++i) targets.push_back("127.0.0.2:" + std::to_string(30000 + i));
  adb_warm_spawn(adb.path(), targets);
  // The limit covers the first 24 of the 30 targets: the skipped emulator and ports 30001 to
  // 30023. That makes 23 connects, and start-server is the 24th line.
  const auto log = adb.wait_for_log(24);
  ASSERT_EQ(log.size(), 24u);
  EXPECT_EQ(log[0], "start-server");
  EXPECT_EQ(log[1], "connect 127.0.0.2:30001");
  EXPECT_EQ(log[23], "connect 127.0.0.2:30023");
  // Leaves time for a 25th command, which must not come.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(adb.log().size(), 24u);

  FakeAdb startup;
  adb_warm_spawn(startup.path(), {});
  EXPECT_EQ(startup.wait_for_log(1), std::vector<std::string>{"start-server"});
  adb_warm_job(startup.dir() / "missing-adb", {"127.0.0.2:1"});  // nothing to report, nothing thrown
}

TEST(AdbLocate, EnvironmentThenResourceFolder) {
  FakeAdb adb;
  const auto res = adb.dir() / "app";
  const auto scrcpy = res / "resources" / "scrcpy-v4.1";
  std::filesystem::create_directories(scrcpy);
  ::unsetenv(ADB_ENV);
  EXPECT_EQ(scrcpy_resource_dir(res), scrcpy);
  EXPECT_EQ(scrcpy_resource_dir(adb.dir()), std::nullopt);
  EXPECT_EQ(scrcpy_resource_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(locate_adb(res), std::nullopt);
  // In the resource folder it is enough that the file exists; it is found without the executable
  // bit. The temporary stream closes at the end of the statement, so the file is complete for the
  // next call.
  std::ofstream(scrcpy / "adb") << "not executable";
  EXPECT_EQ(locate_adb(res), scrcpy / "adb");

  struct Case {
    std::string env;
    std::optional<std::filesystem::path> want;
  };
  // The environment wins when it names a usable program. A folder, a missing path and a path
  // ending in the byte 0xff each fall back to the resource folder.
  for (const auto& c : std::vector<Case>{{adb.path().string(), adb.path()},
                                         {adb.dir().string(), scrcpy / "adb"},
                                         {(adb.dir() / "missing").string(), scrcpy / "adb"},
                                         {adb.dir().string() + "/\xff", scrcpy / "adb"},
                                         {(scrcpy / "adb").string(), scrcpy / "adb"}}) {
    SCOPED_TRACE(c.env);
    ::setenv(ADB_ENV, c.env.c_str(), 1);
    EXPECT_EQ(locate_adb(res), c.want);
  }
  ::unsetenv(ADB_ENV);
}

TEST(AdbLocate, StopForSwapKillsTheServerAndTraces) {
  FakeAdb adb;
  ::setenv(TRACE_DIR_ENV, (adb.dir() / "trace").c_str(), 1);
  trace_log_open(adb.dir());
  ::setenv(ADB_ENV, adb.path().c_str(), 1);
  adb_stop_for_swap(std::nullopt, "before-update-install", true);
  EXPECT_EQ(adb.wait_for_log(1), std::vector<std::string>{"kill-server"});
  ::unsetenv(ADB_ENV);
  adb_stop_for_swap(std::nullopt, "app-exit", false);  // no adb anywhere: only the line
  const auto log = adb.dir() / "trace" / TRACE_LOG_FILE;
  EXPECT_EQ(trace_lines_with(log, {"adb_stop_for_swap reason=before-update-install hard=true"}).size(), 1u);
  EXPECT_EQ(trace_lines_with(log, {"adb_stop_for_swap reason=app-exit hard=false"}).size(), 1u);
  trace_log_close_for_tests();
  ::unsetenv(TRACE_DIR_ENV);
}

// The adb server socket client without a real server: the command lines it answers, when it leaves one to
// the adb program, and its deadline and cancellation against a server that never answers.
// Any executable program stands for adb here: the exchanges below never run it.
const std::filesystem::path PROGRAM = "/bin/true";

// Runs the coroutine on a context of its own in the calling thread. run() returns when no work is
// left, so get() doesn't block afterwards. An empty result means that the command is left to the
// adb program.
std::optional<ProcessResult> socket_answer(const std::filesystem::path& adb, const std::vector<std::string>& args,
                                            std::chrono::nanoseconds limit) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, adb_socket_run(adb, args, limit, "adb get-state"), boost::asio::use_future);
  io.run();
  return f.get();
}

// A loopback port whose connections the kernel accepts and nobody answers.
int silent_port(const Listener& l) { return std::stoi(l.target().substr(l.target().rfind(':') + 1)); }

// Sets the adb server port for one test and restores the environment after it.
class ServerPort {
 public:
  // The variable belongs to the whole process, so two of these must not be alive at once: the
  // first to go would unset the port for the other. The object has to outlive the call that reads
  // the port.
  explicit ServerPort(int port) { ::setenv(ADB_SERVER_PORT_ENV, std::to_string(port).c_str(), 1); }
  ~ServerPort() { ::unsetenv(ADB_SERVER_PORT_ENV); }
};

TEST(AdbSocket, AnswersOnlyTheCommandLinesItKnows) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
  };
  // The shape of a line counts as well as the command: shell takes exactly one word, connect and
  // forward --list need no serial but get-state does, and -x is refused as a serial because it
  // looks like an option.
  const std::vector<Case> cases{
      {{"-s", "h:1", "get-state"}, true},
      {{"connect", "h:1"}, true},
      {{"forward", "--list"}, true},
      {{"-s", "h:1", "forward", "tcp:0", "localabstract:x"}, true},
      {{"-s", "h:1", "forward", "--remove", "tcp:5"}, true},
      {{"-s", "h:1", "reverse", "localabstract:x", "tcp:5"}, true},
      {{"-s", "h:1", "reverse", "--remove", "localabstract:x"}, true},
      {{"-s", "h:1", "shell", "echo hi"}, true},
      {{"-s", "h:1", "push", "/tmp/a", "/data/local/tmp/a"}, true},
      // Left to adb: other commands, options, several shell words, a device-chosen reverse port.
      {{"get-state"}, false},
      {{"-s", "h:1", "disconnect"}, false},
      {{"disconnect", "h:1"}, false},
      {{"kill-server"}, false},
      {{"start-server"}, false},
      {{"-s", "h:1", "shell", "echo", "hi"}, false},
      {{"-s", "h:1", "shell", "-T", "echo"}, false},
      {{"-s", "h:1", "forward", "--no-rebind", "tcp:5", "tcp:6"}, false},
      {{"-s", "h:1", "forward", "--remove-all"}, false},
      {{"-s", "h:1", "reverse", "tcp:0", "tcp:5"}, false},
      {{"-s", "h:1", "reverse", "--list"}, false},
      {{"-s", "h:1", "push", "--sync", "/tmp/a", "/b"}, false},
      {{"-s", "-x", "get-state"}, false},
      {{"-s", "h:1", "install", "a.apk"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(adb_socket_handles(c.args), c.handled) << line;
  }
}

TEST(AdbSocket, ServerPortFollowsTheEnvironment) {
  struct Case {
    const char* port;
    const char* other_address_var;
    std::optional<std::uint16_t> want;
  };
  // 5037 is adb's usual port and stands for an unset or empty value. 0, 12a and 65536, one past
  // the largest port, give no port and don't fall back to it. Either of the other address
  // variables also gives none, even next to a valid port, because the server may then be
  // elsewhere.
  for (const Case& c : {Case{nullptr, nullptr, 5037}, Case{"", nullptr, 5037}, Case{"45999", nullptr, 45999},
                        Case{"0", nullptr, std::nullopt}, Case{"65536", nullptr, std::nullopt},
                        Case{"12a", nullptr, std::nullopt}, Case{"45999", "ADB_SERVER_SOCKET", std::nullopt},
                        Case{"45999", "ANDROID_ADB_SERVER_ADDRESS", std::nullopt}}) {
    if (c.port) ::setenv(ADB_SERVER_PORT_ENV, c.port, 1);
    if (c.other_address_var) ::setenv(c.other_address_var, "tcp:127.0.0.1:5037", 1);
    EXPECT_EQ(adb_server_port(), c.want) << (c.port ? c.port : "(unset)");
    ::unsetenv(ADB_SERVER_PORT_ENV);
    // Both variables are cleared in each round, or the next row would still see them.
    if (c.other_address_var) ::unsetenv(c.other_address_var);
  }
}

TEST(AdbSocket, LeavesTheCommandToAdbWhenItCannotAnswer) {
  const std::vector<std::string> args{"-s", "h:1", "get-state"};
  {
    // A script in adb's place: its own answers count, whatever server runs.
    testing::FakeAdb fake;
    // A server does listen here, so the empty result comes from the script in adb's place and not
    // from a failed connection.
    Listener server("127.0.0.1");
    ServerPort port(silent_port(server));
    EXPECT_FALSE(socket_answer(fake.path(), args, 2s).has_value());
  }
  {
    // No server on the port: adb starts one.
    ServerPort port(silent_port(Listener("127.0.0.1")));  // closed again once read
    EXPECT_FALSE(socket_answer(PROGRAM, args, 2s).has_value());
  }
}

TEST(AdbSocket, ServerThatNeverAnswersTimesOutWithTheChildsText) {
  // The kernel accepts the connection, so the client gets as far as waiting for an answer, and
  // only its own 300 ms limit ends the wait.
  Listener server("127.0.0.1");
  ServerPort port(silent_port(server));
  const auto begin = std::chrono::steady_clock::now();
  auto r = socket_answer(PROGRAM, {"-s", "h:1", "get-state"}, 300ms);
  // A timeout is a final answer; the command isn't handed to the adb program after it.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, ProcessErrorKind::TIMED_OUT);
  EXPECT_EQ(r->error().message, timeout_message("adb get-state", 300ms));
  // A wide bound: a slow machine passes, and a client that ignores its limit doesn't.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(AdbSocket, BlockingFormEndsWithTheThreadsCancelToken) {
  Listener server("127.0.0.1");
  ServerPort port(silent_port(server));
  std::atomic<bool> token{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    token = true;
  });
  // Ties the token to this thread for the blocking call below. It is declared after the token, so
  // it is destroyed first and never points at a dead flag.
  ChildCancelScope scope(&token);
  const auto begin = std::chrono::steady_clock::now();
  // The 30 s limit lies beyond the 10 s checked at the end, so only the token, set after 200 ms,
  // can end the call in time.
  auto r = run_adb_blocking(PROGRAM, {"-s", "h:1", "get-state"}, 30s, "adb get-state");
  // Joined before the ASSERT, which may leave the test early: destroying a thread that is still
  // joinable ends the program.
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::CANCELLED);
  EXPECT_EQ(r.error().message, cancelled_message("adb get-state"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// Plays the adb server on a listener: the n-th connection gets the n-th answer, then the sending side closes and
// what the client sends is read until it closes.
class ScriptedServer {
 public:
  // The answers are sent without reading the requests first, so their order must follow the order
  // in which the client connects.
  explicit ScriptedServer(std::vector<std::string> answers) : listener_("127.0.0.1") {
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string& answer : answers) {
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        for (std::size_t at = 0; at < answer.size();) {
          // send may take only a part, so the loop goes on from there. MSG_NOSIGNAL turns a client
          // that has gone into an error; otherwise SIGPIPE would end the test program.
          const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        // Closing a socket with unread input can reset the connection, and the client could then
        // lose the end of the answer.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  // Waits until each answer has been used, so a test must pass as many answers as the client makes
  // connections; with one too many the thread would stay in accept.
  ~ScriptedServer() { thread_.join(); }
  int port() const { return silent_port(listener_); }

 private:
  // Declared before the thread, which uses it: members are built in this order and destroyed in
  // reverse.
  Listener listener_;
  std::thread thread_;
};

std::string hex_text(const std::string& text) {
  char head[5];
  // adb puts the length before a text as four hex digits: "shell_v2,stat_v2" has 16 characters and
  // gets 0010. The fifth byte is for the terminating zero.
  std::snprintf(head, sizeof head, "%04zx", text.size());
  return head + text;
}

// A v2 shell packet whose header claims `length` bytes, followed by `body`.
std::string shell_packet(char id, std::uint32_t length, const std::string& body) {
  // One byte for the id, then the length with its lowest byte first: a length of 5 becomes 05 00
  // 00 00.
  std::string p(1, id);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return p + body;
}
std::string shell_packet(char id, const std::string& body) {
  return shell_packet(id, static_cast<std::uint32_t>(body.size()), body);
}

TEST(AdbSocket, ShellReadsItsPacketsAsTheyArriveWhateverLengthTheyClaim) {
  const std::string features = "OKAY" + hex_text("shell_v2,stat_v2");
  const std::string big(200000, 'x');  // more than one read's worth
  struct Case {
    const char* name;
    std::string stream;  // after the transport's and the shell's OKAY
    int code;
    std::string out, err;
  };
  // Id 1 is standard output, 2 is standard error, and 3 ends the command with its status in one
  // byte. Output pieces are joined even when an error packet lies between them.
  const std::vector<Case> cases{
      {"output over many reads, then status 3", shell_packet(1, big) + shell_packet(2, "warn\n") +
                                                     shell_packet(1, "end") + shell_packet(3, std::string(1, '\3')),
       3, big + "end", "warn\n"},
      // 4 GiB announced, a few bytes sent: the stream ends without a status, as a broken connection does.
      {"a packet claiming 4 GiB", shell_packet(1, "ok\n") + shell_packet(1, 0xffffffffu, "partial"), 1, "", ""},
      {"an empty exit packet", shell_packet(3, ""), 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client connects twice: first it asks for the features, then it selects the device and
    // opens the shell, and each of those two steps is answered by one OKAY.
    ScriptedServer server({features, "OKAYOKAY" + c.stream});
    ServerPort port(server.port());
    auto r = socket_answer(PROGRAM, {"-s", "h:1", "shell", "echo hi"}, 30s);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().message;
    // A stream without a usable status still gives ok(), but with exit code 1. After the broken
    // packet the output is empty too, although "ok\n" had arrived whole.
    EXPECT_EQ(r->output().exit_code, c.code);
    EXPECT_EQ(r->output().out, c.out);
    EXPECT_EQ(r->output().err, c.err);
  }
}

}  // namespace
}  // namespace vornale
