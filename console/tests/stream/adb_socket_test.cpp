// The adb server socket client's choices without a real server: which command lines it answers, when it leaves
// a command to the adb program, and its deadline and cancellation against a server that never answers.
#include "stream/adb_socket.hpp"
#include "support/child_process.hpp"

#include "fake_adb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;

// Any executable program stands for adb here: the exchanges below never run it.
const std::filesystem::path PROGRAM = "/bin/true";

// Runs one command to its end on a private io_context in the calling thread. co_spawn only queues
// the coroutine, so io.run() must come before f.get(), which would otherwise wait for ever. run()
// returns once no work is left; get() then hands over the result or rethrows what the coroutine
// threw. An empty optional means the command was left to adb.
std::optional<ProcessResult> through_socket(const std::filesystem::path& adb, const std::vector<std::string>& args,
                                            std::chrono::nanoseconds limit) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, adb_socket_run(adb, args, limit, "adb get-state"), boost::asio::use_future);
  io.run();
  return f.get();
}

// A loopback listener whose connections are accepted by the kernel and never answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address carries port 0, so bind takes a free port of the kernel's choice;
    // getsockname reads the real one back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // After this the port refuses connections, which the test for a missing server relies on.
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets the adb server port for one test and restores the environment after it.
class ServerPort {
 public:
  explicit ServerPort(int port) { ::setenv(ADB_SERVER_PORT_ENV, std::to_string(port).c_str(), 1); }
  ~ServerPort() { ::unsetenv(ADB_SERVER_PORT_ENV); }
};

TEST(AdbSocket, AnswersOnlyTheCommandLinesItKnows) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
  };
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

// An empty optional means the environment names no port the socket client may use. Unset and empty
// both give 5037. 65536 is one more than 16 bits hold, and "12a" is refused whole instead of being
// read as 12.
TEST(AdbSocket, ServerPortFollowsTheEnvironment) {
  struct Case {
    const char* port;
    const char* other_address_var;
    std::optional<std::uint16_t> want;
  };
  for (const Case& c : {Case{nullptr, nullptr, 5037}, Case{"", nullptr, 5037}, Case{"45999", nullptr, 45999},
                        Case{"0", nullptr, std::nullopt}, Case{"65536", nullptr, std::nullopt},
                        Case{"12a", nullptr, std::nullopt}, Case{"45999", "ADB_SERVER_SOCKET", std::nullopt},
                        Case{"45999", "ANDROID_ADB_SERVER_ADDRESS", std::nullopt}}) {
    // A null port leaves the variable unset, while "" sets it to an empty value: two different
    // inputs with one expected result. The variables are unset at the end of each round so that no
    // case sees the one before it.
    if (c.port) ::setenv(ADB_SERVER_PORT_ENV, c.port, 1);
    // The value names the default address, and the expected result is still empty: the presence of
    // the variable is enough to turn the socket client away.
    if (c.other_address_var) ::setenv(c.other_address_var, "tcp:127.0.0.1:5037", 1);
    EXPECT_EQ(adb_server_port(), c.want) << (c.port ? c.port : "(unset)");
    ::unsetenv(ADB_SERVER_PORT_ENV);
    if (c.other_address_var) ::unsetenv(c.other_address_var);
  }
}

TEST(AdbSocket, LeavesTheCommandToAdbWhenItCannotAnswer) {
  const std::vector<std::string> args{"-s", "h:1", "get-state"};
  {
    // A script in adb's place: its own answers count, whatever server runs.
    testing::FakeAdb fake;
    // The listener makes the check sharp: a client that did use the socket would connect, wait out
    // its 2 s and return a time-out, which is a value. Only a command left to adb gives an empty
    // optional.
    SilentServer server;
    ServerPort port(server.port());
    EXPECT_FALSE(through_socket(fake.path(), args, 2s).has_value());
  }
  {
    // No server on the port: adb starts one.
    const int free = [] {
      // The port number is copied out before the listener is destroyed at the end of the lambda,
      // so the port was free a moment ago and connecting to it is refused.
      SilentServer gone;
      return gone.port();
    }();
    ServerPort port(free);
    EXPECT_FALSE(through_socket(PROGRAM, args, 2s).has_value());
  }
}

TEST(AdbSocket, ServerThatNeverAnswersTimesOutWithTheChildsText) {
  SilentServer server;
  ServerPort port(server.port());
  const auto begin = std::chrono::steady_clock::now();
  auto r = through_socket(PROGRAM, {"-s", "h:1", "get-state"}, 300ms);
  // A time-out counts as an answer: the optional holds an error, and the command is not handed on
  // to adb for a second wait.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, ProcessErrorKind::TIMED_OUT);
  EXPECT_EQ(r->error().message, timeout_message("adb get-state", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// The token is not passed as an argument; run_adb_blocking has to find it through the
// ChildCancelScope set on this thread. The limit is 30 s and the test demands an end within 10 s,
// so the deadline cannot be what ended the call.
TEST(AdbSocket, BlockingFormEndsWithTheThreadsCancelToken) {
  SilentServer server;
  ServerPort port(server.port());
  std::atomic<bool> token{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    token = true;
  });
  ChildCancelScope scope(&token);
  const auto begin = std::chrono::steady_clock::now();
  auto r = run_adb_blocking(PROGRAM, {"-s", "h:1", "get-state"}, 30s, "adb get-state");
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program. The thread also writes to the local token.
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessErrorKind::CANCELLED);
  EXPECT_EQ(r.error().message, cancelled_message("adb get-state"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

}  // namespace
}  // namespace vornale
