/*
 * Calls the stream commands by name through a Dispatcher built from their own rows, with a FakeApp
 * as the application. Each call packs a command and a JSON body into an Invoke, and a Recorder
 * turns the answer into one text that starts with "ok " or "error ". The states a command needs
 * are registered on the fake during a test, so the same command can be tried before and after its
 * state exists. The tests cover missing states, the relay and session life cycle, warming, window
 * settings and trace marks.
 */
#include "commands/families.hpp"
#include "commands/stream/stream_commands.hpp"
#include "common/fake_app.hpp"
#include "dispatch/dispatcher.hpp"
#include "setup/states/relay_state.hpp"
#include "stream/session/session_manager.hpp"
#include "support/trace_log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace vornale {
namespace {

// Folds both kinds of answer into one string, so a single comparison checks outcome and payload.
// An empty answer_ means no answer yet; the prefixes keep a real answer from ever being empty.
class Recorder : public Responder {
 public:
  void resolve(std::string json_text) override { set("ok " + json_text); }
  void reject(std::string message) override { set("error " + message); }
  std::string wait() {
    std::unique_lock l(m_);
    // The predicate also covers an answer that came before the wait began. After ten seconds the
    // empty string is returned, so a silent command fails its comparison instead of hanging the
    // test.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !answer_.empty(); });
    return answer_;
  }

 private:
  void set(std::string a) {
    std::lock_guard l(m_);
    answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string answer_;
};

class StreamCommands : public ::testing::Test {
 protected:
  std::string call(const std::string& command, const std::string& body = "{}") {
    // Shared ownership lets a holder of the invoke answer after the wait has timed out and this
    // frame is gone.
    auto recorder = std::make_shared<Recorder>();
    Invoke invoke;
    invoke.command = command;
    invoke.body = body;
    invoke.window_label = "main";
    invoke.responder = recorder;
    invoke.app = &app_;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invoke)));
    return recorder->wait();
  }
  // Returns the very manager that was registered, so a test can plant sessions that the commands
  // then see. The adb and jar paths do not exist, so no real device tool is started.
  std::shared_ptr<SessionManager> manage_sessions() {
    auto m = SessionManager::create("/nonexistent/adb", "/nonexistent/jar", std::nullopt, nullptr);
    app_.states().manage(m);
    return m;
  }

  Dispatcher dispatcher_{std::vector<CommandRow>(stream_commands().begin(), stream_commands().end())};
  test::FakeApp app_;
};

TEST_F(StreamCommands, NeedTheirStates) {
  for (const char* c : {"stream_sessions", "stream_adb_warm", "stream_close"}) {
    // Every body is well formed for its command, which leaves the unregistered state as the only
    // expected cause of the error.
    const std::string body = std::string(c) == "stream_close" ? R"({"adbHost":"a","adbPort":"1"})"
                             : std::string(c) == "stream_adb_warm" ? R"({"targets":[]})"
                                                                   : "{}";
    EXPECT_EQ(call(c, body), "error " + state_not_managed_text(c, "manager")) << c;
  }
  // Starting the relay takes two states. With neither registered the RelayState is the one
  // reported; once that is present, the missing SessionManager is.
  EXPECT_EQ(call("stream_relay_start"), "error " + state_not_managed_text("stream_relay_start", "state"));
  app_.states().manage(std::make_shared<RelayState>());
  EXPECT_EQ(call("stream_relay_start"), "error SessionManager 未初始化");
  // A start that was refused must not leave the relay marked as running.
  EXPECT_FALSE((*app_.states().try_get<RelayState>()->status.lock())->running);
}

TEST_F(StreamCommands, RelayStartSessionsAndClose) {
  auto manager = manage_sessions();
  app_.states().manage(std::make_shared<RelayState>());
  // substr(3) drops the leading "ok " so that the rest parses as JSON.
  const Json first = Json::parse(call("stream_relay_start").substr(3));
  EXPECT_TRUE(first["started"].get<bool>());
  // A second start keeps the running relay: it reports the same port, with started now false.
  const Json second{{"port", first["port"]}, {"started", false}};
  EXPECT_EQ(call("stream_relay_start"), "ok " + second.dump());

  EXPECT_EQ(call("stream_sessions"), R"(ok {"sessions":[]})");
  auto s = manager->get_or_create_session("10.0.0.5", "5555", StreamOptions{}, std::nullopt);
  {
    auto meta = s->metadata.lock_anyway();
    meta->device_name = "phone";
    meta->width = 720;
    meta->height = 1280;
  }
  EXPECT_EQ(call("stream_sessions"),
            R"(ok {"sessions":[{"codec":null,"device":"10.0.0.5:5555","deviceName":"phone","height":1280,"viewers":0,"width":720}]})");
  // Subscribed before the close, so the test can see the signal turn true on a session that is no
  // longer listed.
  auto closed = s->close_signal->subscribe();
  // The port must be a JSON string. The number 5555 is refused, and the session survives, since
  // the next call still finds it to close.
  EXPECT_EQ(call("stream_close", R"({"adbHost":"10.0.0.5","adbPort":5555})").rfind("error ", 0), 0u);
  EXPECT_EQ(call("stream_close", R"({"adbHost":"10.0.0.5","adbPort":"5555"})"), R"(ok {"closed":true})");
  EXPECT_TRUE(closed.borrow());
  // Closing a session that is already gone is an ordinary answer of false, not an error.
  EXPECT_EQ(call("stream_close", R"({"adbHost":"10.0.0.5","adbPort":"5555"})"), R"(ok {"closed":false})");
  EXPECT_EQ(call("stream_sessions"), R"(ok {"sessions":[]})");
}

TEST_F(StreamCommands, AdbWarmCountsEveryTarget) {
  manage_sessions();
  std::string many = "[";
  for (int i = 0; i < 30; ++i) many += (i ? ",\"" : "\"") + std::string("127.0.0.1:") + std::to_string(40000 + i) + "\"";
  EXPECT_EQ(call("stream_adb_warm", R"({"targets":)" + many + "]}"), R"(ok {"warmed":30})");
  EXPECT_EQ(call("stream_adb_warm", R"({"targets":[]})"), R"(ok {"warmed":0})");
  EXPECT_EQ(call("stream_adb_warm", R"({"targets":[1]})").rfind("error ", 0), 0u);
}

TEST_F(StreamCommands, WindowChrome) {
  using W = AppHandle::DeclaredWindow;
  EXPECT_EQ(stream_window_chrome({}).dump(), R"({"decorations":false})");
  W other{"other", false, "Overlay", true, true};
  W main{"main", true, "Visible", false, false};
  // The window labelled main is chosen even though it comes second in the list. Without it, the
  // declared window supplies the values, and with no window only decorations is given.
  EXPECT_EQ(stream_window_chrome({other, main}).dump(),
            R"({"acceptFirstMouse":false,"decorations":true,"hiddenTitle":false,"titleBarStyle":"Visible"})");
  EXPECT_EQ(stream_window_chrome({other}).dump(),
            R"({"acceptFirstMouse":true,"decorations":false,"hiddenTitle":true,"titleBarStyle":"Overlay"})");
  EXPECT_EQ(call("stream_window_chrome"), R"(ok {"decorations":false})");  // the fake declares no window
  EXPECT_EQ(call("stream_window_hide_traffic_lights", R"({"label":"cloud-control-1"})"), "ok null");
  EXPECT_EQ(app_.hidden(), std::vector<std::string>{"cloud-control-1"});
}

TEST_F(StreamCommands, TraceMarkEscapesWhatCouldBreakALine) {
  const auto dir = std::filesystem::temp_directory_path() / ("stream_mark_" + std::to_string(::getpid()));
  ::setenv(TRACE_DIR_ENV, dir.c_str(), 1);
  trace_log_open(dir);
  // The line feed in the key must come out as the four characters \x0a, or the rest of the key
  // would start a forged second line. The blank in info becomes an underscore, and a ts of 0 is
  // replaced by a 13-digit time.
  EXPECT_EQ(call("stream_trace_mark", R"({"key":"a:1\nts=0 lane=x","mark":"first_frame","ms":12,"ts":0,"info":"x y"})"),
            "ok null");
  EXPECT_EQ(call("stream_trace_mark", R"({"key":"a:1","mark":"m","ms":3,"ts":1700000000000})"), "ok null");
  // A negative duration is refused and writes nothing, which is why three calls leave two lines
  // below.
  EXPECT_EQ(call("stream_trace_mark", R"({"key":"a:1","mark":"m","ms":-3,"ts":0})").rfind("error ", 0), 0u);
  std::ifstream in(dir / TRACE_LOG_FILE);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(ts=\d{13} lane=fe key=a:1\\x0ats=0 lane=x ev=step ph=first_frame d=12 t=12 rt=\d+ info=x_y)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ts=1700000000000 lane=fe key=a:1 ev=step ph=m d=3 t=3 rt=\d+)")))
      << lines[1];
  // The log is closed before its folder is removed, so it does not stay open on a deleted
  // directory.
  trace_log_close_for_tests();
  ::unsetenv(TRACE_DIR_ENV);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornale
