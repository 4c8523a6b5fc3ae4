// The adb server socket client against Debian's adb server and a simulated instance: each command answered
// through the socket must read exactly as the adb program's answer to the same command in the same state.
#include "stream/adb_socket.hpp"
#include "support/child_process.hpp"

#include "sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path ADB = "/usr/bin/adb";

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

class AdbSocketSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available()) GTEST_SKIP() << "sim/ or Debian's adb is absent: simulator tests skipped";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
  }
  // A box of two instances on its own address (tests run in parallel); the first is connected: the child
  // starts the server and connects the instance, and the socket client needs both.
  void start(const std::string& ip) {
    sim_->add_box(ip, 2);
    serial_ = sim_->add_instance(ip, 1).value("serial", "");
    absent_ = sim_->add_instance(ip, 2).value("serial", "");
    ASSERT_EQ(serial_, ip + ":30000");
    ASSERT_EQ(absent_, ip + ":30100");
    auto c = through_child({"connect", serial_});
    ASSERT_TRUE(c.ok() && c.output().success());
  }
  void TearDown() override {
    adb_server_.reset();
    sim_.reset();
  }

  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::string serial_, absent_;  // absent_: never connected
};

TEST_F(AdbSocketSim, AnswersAsTheAdbProgramDoes) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.6.20"));
  const std::string s = serial_, absent = absent_;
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
    if (!c.setup.empty()) ASSERT_TRUE(through_child(c.setup).ok());
    auto socket = through_socket(c.args);
    ASSERT_TRUE(socket.has_value()) << "left to the adb program";
    if (!c.setup.empty()) ASSERT_TRUE(through_child(c.setup).ok());
    auto child = through_child(c.args);
    ASSERT_TRUE(socket->ok()) << socket->error().message;
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_EQ(socket->output().exit_code, child.output().exit_code);
    if (!c.stdout_only) EXPECT_EQ(socket->output().err, child.output().err);
    if (c.port_in_output) {
      EXPECT_EQ(std::regex_replace(socket->output().out, digits, "N"), "N\n");
      EXPECT_EQ(std::regex_replace(child.output().out, digits, "N"), "N\n");
    } else {
      EXPECT_EQ(socket->output().out, child.output().out);
    }
  }
  std::filesystem::remove(local);
}

TEST_F(AdbSocketSim, PushesAFileOrIntoAFolder) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.6.21"));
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
    auto r = through_socket({"-s", serial_, "push", local.string(), c.remote});
    ASSERT_TRUE(r.has_value() && r->ok());
    EXPECT_EQ(r->output().exit_code, 0);
    EXPECT_TRUE(r->output().out.starts_with(local.string() + ": 1 file pushed, 0 skipped.")) << r->output().out;
    auto size = through_socket({"-s", serial_, "shell", "wc -c < " + c.lands_at});
    ASSERT_TRUE(size.has_value() && size->ok());
    EXPECT_EQ(size->output().out, std::to_string(content.size()) + "\n");
    auto sum = through_child({"-s", serial_, "shell", "md5sum " + c.lands_at});
    ASSERT_TRUE(sum.ok());
    auto local_sum = run_command_with_timeout(Command{"md5sum", {local.string()}, {}, {}}, 10s, "md5sum");
    ASSERT_TRUE(local_sum.ok());
    EXPECT_EQ(sum.output().out.substr(0, 32), local_sum.output().out.substr(0, 32));
  }
  // A folder is no jar: the size probe reads it as missing, so the jar is pushed.
  auto folder = through_socket({"-s", serial_, "shell", "wc -c < /data/local/tmp 2>/dev/null || echo NOJAR"});
  ASSERT_TRUE(folder.has_value() && folder->ok());
  EXPECT_EQ(folder->output().out, "NOJAR\n");
  std::filesystem::remove(local);
}

// Where the socket cannot answer, the blocking form gives the adb program's answer.
TEST_F(AdbSocketSim, BlockingFormMatchesTheProgramWithOrWithoutTheSocket) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.6.22"));
  const std::vector<std::string> args{"-s", serial_, "shell", "echo $((6*7))"};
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
TEST_F(AdbSocketSim, CommandsWithoutAServerStartItOnceAndGoOn) {
  sim_->add_box("127.0.6.23", 1);
  const std::string serial = sim_->add_instance("127.0.6.23", 1).value("serial", "");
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
