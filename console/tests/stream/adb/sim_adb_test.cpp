// Against the box simulator and Debian's adb: each test has its own 127.0.6.N box and its own adb server.
#include "stream/adb/adb.hpp"
#include "stream/adb/adb_socket.hpp"
#include "stream/adb/adb_warm.hpp"
#include "stream/session/control_io.hpp"
#include "stream/session/jar_identity.hpp"
#include "stream/session/scrcpy_server.hpp"
#include "stream/session/server_deploy.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"
#include "stream/sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;
using testing::trace_lines_with;

const std::filesystem::path ADB = "/usr/bin/adb";

class SimAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available()) GTEST_SKIP() << "sim/ or Debian's adb is absent: simulator tests skipped";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    dir_ = std::filesystem::temp_directory_path() / ("sim_adb_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(TRACE_DIR_ENV, (dir_ / "trace").c_str(), 1);
    trace_log_open(dir_);
    adb_restart_gate().reset();
    adb_restart_gate().set_clock([this] { return now_; });
  }
  void TearDown() override {
    adb_restart_gate().set_clock({});
    adb_restart_gate().reset();
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    adb_server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A box on its own address with instances in the given slots; the serial of the first.
  std::string box(const std::string& ip, std::initializer_list<int> slots, const nlohmann::json& extra = nlohmann::json::object()) {
    sim_->add_box(ip, 30);
    std::string serial;
    for (int slot : slots) {
      const auto inst = sim_->add_instance(ip, slot, extra);
      if (serial.empty()) serial = inst.value("serial", "");
    }
    return serial;
  }
  std::size_t traced(const std::vector<std::string>& parts) {
    return trace_lines_with(dir_ / "trace" / TRACE_LOG_FILE, parts).size();
  }
  std::string adb_out(std::vector<std::string> args) {
    auto r = run_command_with_timeout(Command{ADB.string(), std::move(args), {}, {}}, 10s, "adb");
    return r.ok() ? r.output().out + r.output().err : r.error().message;
  }

  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::filesystem::path dir_;
  AdbRestartGate::Clock::time_point now_ = AdbRestartGate::Clock::time_point(std::chrono::hours(1000));
  TraceSpanPtr span_ = stream_trace_begin("conn", "sim", 1);
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SimAdb, EnsureConnectedBringsAnInstanceOnline) {
  const std::string serial = box("127.0.6.2", {1});
  ASSERT_EQ(serial, "127.0.6.2:30000");
  auto r = adb_ensure_connected(ADB, serial, span_, cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(adb_get_state(ADB, serial), std::optional<std::string>("device"));
  EXPECT_EQ(traced({"ph=adb_probe", "state=-"}), 1u);
  EXPECT_EQ(traced({"ph=adb_connect ", "attempt=0", "state=device", "msg=connected_to_" + serial}), 1u);
  r = adb_ensure_connected(ADB, serial, span_, cancel_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // already online
  auto w = adb_connect_wait_online(ADB, serial, span_, cancel_);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
}

TEST_F(SimAdb, OfflineTargetIsDisconnectedAndReconnected) {
  const std::string serial = box("127.0.6.3", {1});
  const std::string id = "127.0.6.3-1";
  // A handshake that is never answered leaves the target listed "offline" in adb, and it stays so: adb holds the
  // connection open (a target that accepts and resets instead is dropped and retried by adb on its own timing,
  // so whether it is listed at a given moment is a race).
  sim_->call("POST", "/instances/" + id + "/state", {{"state", "offline"}});
  (void)run_command_with_timeout(Command{ADB.string(), {"connect", serial}, {}, {}}, 2s, "adb connect");
  ASSERT_TRUE(testing::FakeAdb::wait_until([&] { return adb_out({"devices"}).find(serial + "\toffline") != std::string::npos; }))
      << adb_out({"devices"});
  EXPECT_EQ(adb_get_state(ADB, serial), std::optional<std::string>("offline"));

  // A state change makes adb reconnect by itself: the instance comes back only once the console has dropped the
  // stale transport, so the probe is sure to see it offline. A connect that began first waits for the handshake.
  std::thread comeback([&] {
    for (int i = 0; i < 1000 && traced({"ph=adb_disconnect"}) == 0; ++i) std::this_thread::sleep_for(20ms);
    sim_->call("POST", "/instances/" + id + "/state", {{"state", "device"}});
  });
  auto r = adb_ensure_connected(ADB, serial, span_, cancel_);
  comeback.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(traced({"ph=adb_probe", "state=offline"}), 1u);
  EXPECT_EQ(traced({"ph=adb_disconnect"}), 1u);
  EXPECT_EQ(adb_get_state(ADB, serial), std::optional<std::string>("device"));
}

TEST_F(SimAdb, BootingInstanceGivesBothStartingForms) {
  const std::string serial = box("127.0.6.4", {1}, {{"state", "booting"}, {"bootDelayMs", 600000}});
  const std::string closed = "ERR_DEVICE_STARTING|等待云机ADB上线: 端口未监听（" + serial + "）";
  EXPECT_EQ(adb_ensure_connected(ADB, serial, span_, cancel_).error(), closed);
  EXPECT_EQ(adb_connect_wait_online(ADB, serial, span_, cancel_).error(), closed);
  EXPECT_EQ(traced({"ph=adb_port_closed", "target=" + serial}), 1u);

  // The adb port is open but the handshake does not finish: adb's own answer, worded as starting.
  sim_->call("POST", "/instances/127.0.6.4-1/state", {{"state", "device"}});
  sim_->call("POST", "/instances/127.0.6.4-1/knobs", {{"hang", true}});
  EXPECT_EQ(adb_connect_wait_online(ADB, serial, span_, cancel_).error(),
            "ERR_DEVICE_STARTING|等待云机ADB上线: adb connect（等待云机上线） 超时（1500ms），子进程已终止");
  EXPECT_EQ(traced({"ph=adb_wait_online", "err=adb_connect（等待云机上线）_超时（1500ms），子进程已终止"}), 1u);
}

TEST_F(SimAdb, ProtocolFaultRestartsTheServerAtMostOncePerMinute) {
  const std::string serial = box("127.0.6.5", {1});
  // A stale adb server: something on the server port that answers nothing sensible.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(adb_server_->port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 64);
  std::atomic<bool> stop{false};
  std::thread stale([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });

  auto first = adb_connect_wait_online(ADB, serial, span_, cancel_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("ERR_DEVICE_STARTING|等待云机ADB上线: error: protocol fault")) << first.error();
  EXPECT_EQ(traced({"ph=adb_kill_server_stale", "target=" + serial, "killed=true"}), 1u);
  now_ += 59s;
  (void)adb_connect_wait_online(ADB, serial, span_, cancel_);
  EXPECT_EQ(traced({"ph=adb_kill_server_stale", "killed=false"}), 1u);
  now_ += 1s;
  (void)adb_connect_wait_online(ADB, serial, span_, cancel_);
  EXPECT_EQ(traced({"ph=adb_kill_server_stale", "killed=true"}), 2u);
  stop = true;
  stale.join();
  ::close(fd);
}

TEST_F(SimAdb, WarmUpConnectsTheFirst24Targets) {
  box("127.0.6.6", {});
  std::vector<std::string> targets;
  for (int slot = 1; slot <= 30; ++slot) {
    sim_->add_instance("127.0.6.6", slot);
    targets.push_back("127.0.6.6:" + std::to_string(29900 + 100 * slot));
  }
  // Start-up: only the server (seen on its port without asking adb, which would start one itself).
  const std::string server = "127.0.0.1:" + std::to_string(adb_server_->port());
  EXPECT_FALSE(adb_port_open(server, 200ms));
  adb_warm_spawn(ADB, {});
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] { return adb_port_open(server, 200ms); }));
  EXPECT_EQ(adb_out({"devices"}), "List of devices attached\n\n");

  adb_warm_spawn(ADB, targets);
  const auto device_lines = [&] {
    const std::string list = adb_out({"devices"});
    return static_cast<int>(std::count(list.begin(), list.end(), '\n')) - 2;
  };
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] { return device_lines() == 24; }, 60s)) << adb_out({"devices"});
  std::this_thread::sleep_for(500ms);
  const std::string list = adb_out({"devices"});
  EXPECT_NE(list.find("127.0.6.6:32300\tdevice"), std::string::npos);  // the 24th
  EXPECT_EQ(list.find("127.0.6.6:32400"), std::string::npos);          // the 25th is never tried
}

TEST_F(SimAdb, JarIsPushedOnceAndTheServerStartsWithTheOptionList) {
  const std::string serial = box("127.0.6.7", {1});
  const auto id = *jar_fingerprint(STAND_IN_JAR);
  const std::string remote = device_jar_path(id.fingerprint);
  auto manager = SessionManager::create(ADB, STAND_IN_JAR, std::nullopt, nullptr);
  const auto deploy = [&](const std::shared_ptr<SessionManager>& m) {
    return boost::asio::co_spawn(
               Runtime::global().executor(),
               [&]() -> boost::asio::awaitable<std::string> {
                 auto r = co_await ensure_server_jar(ADB, serial, nullptr, m->jar_path(), m->pushed_jars(), span_, cancel_, false);
                 co_return r ? (*r ? "connected" : "online") : r.error();
               },
               boost::asio::use_future)
        .get();
  };
  EXPECT_EQ(deploy(manager), "connected");  // the failed probe made the readiness check connect
  auto pushes = sim_->logs("127.0.6.7-1", "push");
  ASSERT_EQ(pushes.size(), 1u) << pushes.dump();
  EXPECT_EQ(pushes[0]["path"], remote);
  EXPECT_EQ(pushes[0]["size"], id.size);
  EXPECT_EQ(traced({"ph=push_jar", "bytes=" + std::to_string(id.size)}), 1u);

  // A fresh console finds the jar by name and size; a recorded device is not even probed.
  auto fresh = SessionManager::create(ADB, STAND_IN_JAR, std::nullopt, nullptr);
  EXPECT_EQ(deploy(fresh), "online");
  EXPECT_EQ(deploy(fresh), "online");
  EXPECT_EQ(sim_->logs("127.0.6.7-1", "push").size(), 1u);
  EXPECT_EQ(traced({"ph=jar_reuse", "cached=0"}), 1u);
  EXPECT_EQ(traced({"ph=jar_reuse", "cached=1"}), 1u);

  SpawnRequest req{ADB, serial, remote, 0x4010, ServerOptions{1280, 60, 8000000, 128000, true}, true, span_};
  auto proc = spawn_server(req);
  ASSERT_TRUE(proc) << proc.error();
  nlohmann::json starts;
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] {
    starts = sim_->logs("127.0.6.7-1", "app_process");
    return starts.size() == 1;
  }));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["classpath"], remote);
  EXPECT_EQ(starts[0]["argv"],
            (nlohmann::json{"/", "com.genymobile.scrcpy.Server", "4.1", "scid=00004010", "log_level=error",
                            "tunnel_forward=true", "video=true", "audio=true", "video_codec=h264", "max_fps=60",
                            "video_bit_rate=8000000", "cleanup=false", "audio_codec=opus", "audio_bit_rate=128000",
                            "max_size=1280"}));
}

// A stock server on a forward tunnel (scid 0x4010, no audio), with its video and control sockets connected:
// the video socket first (it gets the dummy byte), then control.
struct ForwardedServer {
  boost::asio::io_context io;
  std::optional<ServerProcess> process;
  boost::asio::ip::tcp::socket video{io};
  std::shared_ptr<boost::asio::ip::tcp::socket> control;
  int local_port = 0;
  std::string error;
};

void start_forwarded_server(ForwardedServer& s, const std::string& serial, const TraceSpanPtr& span) {
  using tcp = boost::asio::ip::tcp;
  const auto jar = *jar_fingerprint(STAND_IN_JAR);
  const std::string remote = device_jar_path(jar.fingerprint);
  if (auto pushed = adb_push(ADB, serial, STAND_IN_JAR, remote); !pushed) {
    s.error = pushed.error();
    return;
  }
  s.local_port = testing::free_port();
  auto fwd = run_command_with_timeout(
      Command{ADB.string(), {"-s", serial, "forward", "tcp:" + std::to_string(s.local_port), "localabstract:scrcpy_00004010"}, {}, {}},
      10s, "adb forward");
  if (!fwd.ok() || !fwd.output().success()) {
    s.error = "adb forward failed";
    return;
  }
  auto proc = spawn_server(SpawnRequest{ADB, serial, remote, 0x4010, ServerOptions{720, 30, 2000000, 128000, false}, true, span});
  if (!proc) {
    s.error = proc.error();
    return;
  }
  s.process.emplace(std::move(*proc));
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.local_port));
  for (int i = 0; i < 100; ++i) {
    boost::system::error_code ec;
    s.video = tcp::socket(s.io);
    s.video.connect(ep, ec);
    std::uint8_t dummy = 1;
    if (!ec) {
      timeval limit{5, 0};
      ::setsockopt(s.video.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      boost::asio::read(s.video, boost::asio::buffer(&dummy, 1), ec);
    }
    if (!ec && dummy == 0) {
      s.control = std::make_shared<tcp::socket>(s.io);
      s.control->connect(ep);
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  s.error = "the screen server did not come up";
}

void stop_forwarded_server(ForwardedServer& s, const std::string& serial) {
  boost::system::error_code ignored;
  if (s.control) s.control->close(ignored);
  s.video.close(ignored);
  s.io.stop();
  (void)run_command_with_timeout(
      Command{ADB.string(), {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(s.local_port)}, {}, {}}, 10s,
      "adb forward");
}

std::vector<std::string> names_of(const nlohmann::json& logs) {
  std::vector<std::string> names;
  for (const auto& m : logs) names.push_back(m.value("name", ""));
  return names;
}

TEST_F(SimAdb, ControlMessagesReachTheServerAndClipboardComesBack) {
  const std::string serial = box("127.0.6.8", {1});
  const std::string id = "127.0.6.8-1";
  ASSERT_TRUE(adb_ensure_connected(ADB, serial, span_, cancel_));
  ForwardedServer server;
  start_forwarded_server(server, serial, span_);
  ASSERT_TRUE(server.error.empty()) << server.error;

  auto queue = std::make_shared<ControlQueue>(CONTROL_QUEUE_CAPACITY);
  for (std::uint8_t k = 0; k < CONTROL_KIND_COUNT; ++k) {
    ControlRequest r = ControlRequest::simple(static_cast<ControlKind>(k));
    if (r.kind == ControlKind::TEXT || r.kind == ControlKind::SET_CLIPBOARD) r.text = "héllo";
    if (r.kind == ControlKind::TOUCH) {
      r.pointer_id = 0x1234567887654321ULL;
      r.x = 100;
      r.y = 200;
      r.screen_width = 720;
      r.screen_height = 1280;
      r.pressure = 1.0f;
    }
    ASSERT_EQ(queue->try_send(std::move(r)), SendResult::QUEUED);
  }
  auto text = TextBroadcast::create(TEXT_BROADCAST_CAPACITY);
  auto rx = text->subscribe();
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(1);
  boost::asio::co_spawn(server.io, write_control_messages(queue, std::make_shared<AsyncMutex>(), server.control, seq, false),
                        boost::asio::detached);
  boost::asio::co_spawn(server.io, read_device_messages(server.control, text), boost::asio::detached);
  std::thread runner([&] { server.io.run_for(20s); });

  // 21 kinds: 13 and 14 are not for a stock server, the six presses give two key messages each.
  nlohmann::json got;
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] {
    got = sim_->logs(id, "control");
    return got.size() >= 25;
  }));
  ASSERT_EQ(got.size(), 25u) << got.dump();
  EXPECT_EQ(names_of(got), (std::vector<std::string>{
                               "inject_keycode", "inject_text", "inject_touch", "inject_scroll", "back_or_screen_on",
                               "expand_notification_panel", "expand_settings_panel", "collapse_panels", "get_clipboard",
                               "set_clipboard", "set_display_power", "rotate_device", "reset_video", "inject_keycode",
                               "inject_keycode", "inject_keycode", "inject_keycode", "inject_keycode", "inject_keycode",
                               "inject_keycode", "inject_keycode", "inject_keycode", "inject_keycode", "inject_keycode",
                               "inject_keycode"}));
  EXPECT_EQ(got[1]["text"], "héllo");
  EXPECT_EQ(got[2]["pointerId"], "1311768467139281697");
  EXPECT_EQ(got[2]["pressureRaw"], 0xFFFF);
  EXPECT_EQ(got[9]["sequence"], "1");
  EXPECT_EQ(got[13]["keycode"], 3);
  EXPECT_EQ(got[24]["keycode"], 26);
  EXPECT_EQ(got[24]["action"], 1);

  sim_->call("POST", "/instances/" + id + "/clipboard", {{"text", "从设备复制"}});
  // Earlier device messages (the answer to the clipboard request) may come first.
  const std::string expected = R"({"text":"从设备复制","type":"clipboard"})";
  std::vector<std::string> texts;
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] {
    auto item = rx.try_recv();
    if (item.status == TextBroadcast::Status::ITEM) texts.push_back(*item.item);
    return !texts.empty() && texts.back() == expected;
  })) << nlohmann::json(texts).dump();

  queue->close();
  stop_forwarded_server(server, serial);
  runner.join();
}

TEST_F(SimAdb, SharedBuildUnderstandsTheSharedOnlyMessages) {
  const std::string serial = box("127.0.6.9", {1}, {{"knobs", {{"serverBuild", "shared"}}}});
  const std::string id = "127.0.6.9-1";
  ASSERT_TRUE(adb_ensure_connected(ADB, serial, span_, cancel_));
  ForwardedServer server;
  start_forwarded_server(server, serial, span_);
  ASSERT_TRUE(server.error.empty()) << server.error;

  auto queue = std::make_shared<ControlQueue>(CONTROL_QUEUE_CAPACITY);
  ASSERT_EQ(queue->try_send(ControlRequest::simple(ControlKind::RESET_VIDEO_SHARED)), SendResult::QUEUED);
  ASSERT_EQ(queue->try_send(ControlRequest::stream_options(1280, 60, 8000000)), SendResult::QUEUED);
  boost::asio::co_spawn(server.io,
                        write_control_messages(queue, std::make_shared<AsyncMutex>(), server.control,
                                               std::make_shared<std::atomic<std::uint64_t>>(1), true),
                        boost::asio::detached);
  std::thread runner([&] { server.io.run_for(20s); });
  nlohmann::json got;
  EXPECT_TRUE(testing::FakeAdb::wait_until([&] {
    got = sim_->logs(id, "control");
    return got.size() >= 3;
  }));
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"reset_video_shared", "stream_options", "reset_video"}))
      << sim_->logs(id, "").dump();
  if (got.size() >= 2) {
    EXPECT_EQ(got[1]["maxSize"], 1280);
    EXPECT_EQ(got[1]["maxFps"], 60);
    EXPECT_EQ(got[1]["videoBitRate"], 8000000);
  }
  queue->close();
  stop_forwarded_server(server, serial);
  runner.join();
}

// The adb server socket client: each command answered through the socket must read exactly as the adb
// program's answer to the same command in the same state.
// The socket client's own answer (none when it left the command to adb).
std::optional<ProcessResult> through_socket(const std::vector<std::string>& args) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, adb_socket_run(ADB, args, 10s, "adb"), boost::asio::use_future);
  io.run();
  return f.get();
}

ProcessResult through_child(const std::vector<std::string>& args) {
  return run_command_with_timeout(Command{ADB.string(), args, {}, {}}, 10s, "adb");
}

// The child starts the server and connects the instance; the socket client needs both.
void connect_by_child(const std::string& serial) {
  auto c = through_child({"connect", serial});
  ASSERT_TRUE(c.ok() && c.output().success());
}

TEST_F(SimAdb, SocketAnswersAsTheAdbProgramDoes) {
  const std::string s = box("127.0.6.20", {1, 2}), absent = "127.0.6.20:30100";  // slot 2: never connected
  ASSERT_NO_FATAL_FAILURE(connect_by_child(s));
  const std::string fixed_port = std::to_string(testing::free_port());
  const auto local = std::filesystem::temp_directory_path() / ("sock_probe_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(local, std::ios::binary) << std::string(12345, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // run by the child before each side, so both start from one state
    std::vector<std::string> args;
    bool port_in_output = false;  // a fresh port each time: digits compared as one shape
    bool stdout_only = false;     // standard error not compared
  };
  const std::vector<Case> cases{
      {"get-state", {}, {"-s", s, "get-state"}},
      {"get-state of an unknown serial", {}, {"-s", absent, "get-state"}},
      {"shell with both streams and a status", {}, {"-s", s, "shell", "echo out; echo err >&2; exit 3"}},
      // Answered by a file stat: the shell's own complaint about a missing file is not on standard error.
      {"size probe of a missing file", {}, {"-s", s, "shell", "wc -c < /data/local/tmp/none 2>/dev/null || echo NOJAR"},
       false, true},
      {"size probe of a file",
       {"-s", s, "push", local.string(), "/data/local/tmp/probe.bin"},
       {"-s", s, "shell", "wc -c < /data/local/tmp/probe.bin 2>/dev/null || echo NOJAR"}},
      {"size probe of an unknown serial", {}, {"-s", absent, "shell", "wc -c < /data/local/tmp/x 2>/dev/null || echo -"}},
      {"shell ended by a signal", {}, {"-s", s, "shell", "kill -9 $$"}},
      {"shell of an unknown serial", {}, {"-s", absent, "shell", "true"}},
      {"forward to a fresh port", {}, {"-s", s, "forward", "tcp:0", "localabstract:sock_a"}, true},
      {"forward to a fixed port",
       {"-s", s, "forward", "--remove", "tcp:" + fixed_port},
       {"-s", s, "forward", "tcp:" + fixed_port, "localabstract:sock_b"}},
      {"forward that stands already", {}, {"-s", s, "forward", "tcp:" + fixed_port, "localabstract:sock_b"}},
      {"forward list", {}, {"forward", "--list"}},
      {"forward removal",
       {"-s", s, "forward", "tcp:" + fixed_port, "localabstract:sock_b"},
       {"-s", s, "forward", "--remove", "tcp:" + fixed_port}},
      {"forward removal of a missing forward", {}, {"-s", s, "forward", "--remove", "tcp:1"}},
      {"forward with a bad port", {}, {"-s", s, "forward", "tcp:99999", "localabstract:sock_c"}},
      {"forward of an unknown serial", {}, {"-s", absent, "forward", "tcp:0", "localabstract:sock_d"}},
      {"reverse", {}, {"-s", s, "reverse", "localabstract:sock_r", "tcp:" + fixed_port}},
      {"reverse removal",
       {"-s", s, "reverse", "localabstract:sock_r", "tcp:" + fixed_port},
       {"-s", s, "reverse", "--remove", "localabstract:sock_r"}},
      {"reverse removal of a missing tunnel", {}, {"-s", s, "reverse", "--remove", "localabstract:none"}},
      {"reverse of an unknown serial", {}, {"-s", absent, "reverse", "localabstract:sock_r", "tcp:1"}},
      {"connect when connected", {}, {"connect", s}},
  };
  const std::regex digits("[0-9]+");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(adb_socket_handles(c.args));
    if (!c.setup.empty()) {
      ASSERT_TRUE(through_child(c.setup).ok());
    }
    auto socket = through_socket(c.args);
    ASSERT_TRUE(socket.has_value()) << "left to the adb program";
    if (!c.setup.empty()) {
      ASSERT_TRUE(through_child(c.setup).ok());
    }
    auto child = through_child(c.args);
    ASSERT_TRUE(socket->ok()) << socket->error().message;
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_EQ(socket->output().exit_code, child.output().exit_code);
    if (!c.stdout_only) {
      EXPECT_EQ(socket->output().err, child.output().err);
    }
    if (c.port_in_output) {
      EXPECT_EQ(std::regex_replace(socket->output().out, digits, "N"), "N\n");
      EXPECT_EQ(std::regex_replace(child.output().out, digits, "N"), "N\n");
    } else {
      EXPECT_EQ(socket->output().out, child.output().out);
    }
  }
  std::filesystem::remove(local);
}

TEST_F(SimAdb, SocketPushesAFileOrIntoAFolder) {
  const std::string serial = box("127.0.6.21", {1});
  ASSERT_NO_FATAL_FAILURE(connect_by_child(serial));
  const auto local = std::filesystem::temp_directory_path() / ("sock_push_" + std::to_string(::getpid()) + ".bin");
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 251));  // several sync chunks
  std::ofstream(local, std::ios::binary) << content;
  struct Case {
    std::string remote, lands_at;
  };
  for (const Case& c : {Case{"/data/local/tmp/sock_push.bin", "/data/local/tmp/sock_push.bin"},
                        Case{"/data/local/tmp", "/data/local/tmp/" + local.filename().string()}}) {
    SCOPED_TRACE(c.remote);
    auto r = through_socket({"-s", serial, "push", local.string(), c.remote});
    ASSERT_TRUE(r.has_value() && r->ok());
    EXPECT_EQ(r->output().exit_code, 0);
    EXPECT_TRUE(r->output().out.starts_with(local.string() + ": 1 file pushed, 0 skipped.")) << r->output().out;
    auto size = through_socket({"-s", serial, "shell", "wc -c < " + c.lands_at});
    ASSERT_TRUE(size.has_value() && size->ok());
    EXPECT_EQ(size->output().out, std::to_string(content.size()) + "\n");
    auto sum = through_child({"-s", serial, "shell", "md5sum " + c.lands_at});
    ASSERT_TRUE(sum.ok());
    auto local_sum = run_command_with_timeout(Command{"md5sum", {local.string()}, {}, {}}, 10s, "md5sum");
    ASSERT_TRUE(local_sum.ok());
    EXPECT_EQ(sum.output().out.substr(0, 32), local_sum.output().out.substr(0, 32));
  }
  // A folder is no jar: the size probe reads it as missing, so the jar is pushed.
  auto folder = through_socket({"-s", serial, "shell", "wc -c < /data/local/tmp 2>/dev/null || echo NOJAR"});
  ASSERT_TRUE(folder.has_value() && folder->ok());
  EXPECT_EQ(folder->output().out, "NOJAR\n");
  std::filesystem::remove(local);
}

// Where the socket cannot answer, the blocking form gives the adb program's answer.
TEST_F(SimAdb, SocketBlockingFormMatchesTheProgramWithOrWithoutTheSocket) {
  const std::string serial = box("127.0.6.22", {1});
  ASSERT_NO_FATAL_FAILURE(connect_by_child(serial));
  const std::vector<std::string> args{"-s", serial, "shell", "echo $((6*7))"};
  auto socket = run_adb_blocking(ADB, args, 10s, "adb shell");
  ASSERT_TRUE(socket.ok());
  EXPECT_EQ(socket.output().out, "42\n");
  // Another server address in the environment: the program runs, and it still reaches this server.
  ::setenv("ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1", 1);
  EXPECT_FALSE(through_socket(args).has_value());
  auto child = run_adb_blocking(ADB, args, 10s, "adb shell");
  ::unsetenv("ANDROID_ADB_SERVER_ADDRESS");
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.output().out, "42\n");
}

// Commands that find no adb server: one child starts it, and every command is answered through the socket.
TEST_F(SimAdb, SocketCommandsWithoutAServerStartItOnceAndGoOn) {
  const std::string serial = box("127.0.6.23", {1});
  ASSERT_FALSE(serial.empty());
  std::vector<std::optional<ProcessResult>> answers(8);
  std::vector<std::thread> threads;
  for (auto& a : answers) {
    threads.emplace_back([&a, serial] { a.emplace(run_adb_blocking(ADB, {"-s", serial, "get-state"}, 10s, "adb get-state")); });
  }
  for (auto& t : threads) t.join();
  for (auto& a : answers) {
    ASSERT_TRUE(a && a->ok());
    EXPECT_EQ(a->output().exit_code, 1);
    EXPECT_EQ(a->output().err, "error: device '" + serial + "' not found\n");  // without the server's start lines
  }
  auto connected = run_adb_blocking(ADB, {"connect", serial}, 10s, "adb connect");
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected.output().out, "connected to " + serial + "\n");
  auto state = through_socket({"-s", serial, "get-state"});
  ASSERT_TRUE(state && state->ok());
  EXPECT_EQ(state->output().out, "device\n");
}

}  // namespace
}  // namespace vornale
