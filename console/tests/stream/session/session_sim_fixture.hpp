#pragma once
// The fixture of the device-session tests against the simulator and Debian's adb: a simulator, a private adb
// server, a fast session clock and the trace log, plus helpers to run supervised sessions and read their output.
#include "stream/adb/adb.hpp"
#include "stream/adb/adb_parser.hpp"
#include "stream/bridge/direct_hooks.hpp"
#include "stream/session/session_clock.hpp"
#include "stream/session/supervisor.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"
#include "support/task_group.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"
#include "stream/sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdb;

const std::filesystem::path ADB = "/usr/bin/adb";

// Collects a broadcast's items on a thread of its own.
template <class T>
class Collector {
 public:
  explicit Collector(typename Broadcast<T>::Receiver rx) : rx_(std::move(rx)) {}
  // The items so far, taking any that arrived.
  std::vector<T>& items() {
    for (;;) {
      auto r = rx_.try_recv();
      if (r.status == Broadcast<T>::Status::ITEM) {
        items_.push_back(*r.item);
      } else if (r.status != Broadcast<T>::Status::LAGGED) {
        break;
      }
    }
    return items_;
  }

 private:
  typename Broadcast<T>::Receiver rx_;
  std::vector<T> items_;
};

std::string trimmed(const std::string& s) { return std::string(trim_ascii(s)); }

std::string state_of(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return "";
  if (j.value("type", "") == "status") return j.value("state", "");
  return j.value("type", "");
}

class SessionSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available()) GTEST_SKIP() << "sim/ or Debian's adb is absent: simulator tests skipped";
    if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe is absent";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    dir_ = std::filesystem::temp_directory_path() / ("session_sim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(TRACE_DIR_ENV, (dir_ / "trace").c_str(), 1);
    trace_log_open(dir_);
    clock_ = std::make_shared<ScaledClock>(clock_scale_);
    SessionClock::install(clock_);
    const auto box = sim_->call("POST", "/boxes", {{"slots", 4}});
    ip_ = box.value("ip", "");
    sim_->call("POST", "/prewarm", {{"sizes", {"720x1280@60"}}});
  }
  void TearDown() override {
    SessionClock::install(nullptr);
    trace_log_close_for_tests();
    ::unsetenv(TRACE_DIR_ENV);
    adb_server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  nlohmann::json instance(int slot, const nlohmann::json& extra = nlohmann::json::object()) {
    return sim_->add_instance(ip_, slot, extra);
  }
  std::size_t traced(const std::vector<std::string>& parts) {
    return testing::trace_lines_with(dir_ / "trace" / TRACE_LOG_FILE, parts).size();
  }
  std::string adb_out(std::vector<std::string> args) {
    auto r = run_command_with_timeout(Command{ADB.string(), std::move(args), {}, {}}, 10s, "adb");
    return r.ok() ? r.output().out + r.output().err : r.error().message;
  }
  // An adb that refuses to open reverse tunnels, passing everything else to Debian's adb.
  std::filesystem::path adb_without_reverse() {
    const auto path = dir_ / "adb-no-reverse";
    std::ofstream(path) << "#!/bin/sh\n"
                           "if [ \"$3\" = reverse ] && [ \"$4\" != --remove ]; then echo 'error: reverse refused' >&2; exit 1; fi\n"
                           "exec /usr/bin/adb \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // A session driven by its supervisor, with its signals subscribed before it runs.
  struct Running {
    DeviceSessionPtr session;
    std::future<void> done;
  };
  Running start(const std::string& key, StreamOptions options, std::filesystem::path adb = ADB,
                std::optional<TunnelMode> last = std::nullopt) {
    auto session = std::make_shared<DeviceSession>(key, notifier_, options, std::nullopt);
    if (last) *session->last_tunnel.lock_anyway() = *last;
    auto signals = std::make_shared<SupervisorSignals>(
        SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
    SessionContext ctx{adb, STAND_IN_JAR, key, std::nullopt, pushed_};
    auto done = boost::asio::co_spawn(Runtime::global().executor(), supervise_session(session, ctx, signals, nullptr),
                                      boost::asio::use_future);
    return Running{session, std::move(done)};
  }
  // A session that asks for direct mode, with the bridge's native build to bootstrap.
  Running start_direct(const std::string& key, StreamOptions options, DirectRequest ports) {
    auto session = std::make_shared<DeviceSession>(key, nullptr, options, ports);
    auto signals = std::make_shared<SupervisorSignals>(
        SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
    SessionContext ctx{ADB, STAND_IN_JAR, key, std::filesystem::path(NATIVE_BRIDGE), pushed_};
    auto done = boost::asio::co_spawn(Runtime::global().executor(),
                                      supervise_session(session, ctx, signals, make_direct_hooks()),
                                      boost::asio::use_future);
    return Running{session, std::move(done)};
  }
  void close(Running& r) {
    request_session_close(*r.session);
    ASSERT_EQ(r.done.wait_for(30s), std::future_status::ready);
    r.done.get();
  }
  std::string sh(const std::string& id, const std::string& cmd) {
    const auto r = sim_->call("POST", "/instances/" + id + "/shell", {{"cmd", cmd}});
    return r.is_object() ? r.value("stdout", "") : "";
  }
  // The screen servers running on the instance (their process ids; not the shells whose scripts name the class).
  std::vector<std::string> servers(const std::string& id) {
    std::istringstream in(sh(id, "pgrep -f '^(node|/usr/bin/perl) .*scrcpy[.]Server 4[.]1' || true"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!trimmed(line).empty()) out.push_back(trimmed(line));
    }
    return out;
  }
  std::vector<std::string> states(Collector<std::string>& text) {
    std::vector<std::string> out;
    for (const auto& t : text.items()) out.push_back(state_of(t));
    return out;
  }

  // Writes the cached configuration and the packets to a file and asks ffprobe for the stream.
  std::string probe(const std::vector<MediaPacket>& packets, const std::string& name) {
    const auto file = dir_ / name;
    std::ofstream out(file, std::ios::binary);
    for (const auto& p : packets) out.write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
    out.close();
    auto r = run_command_with_timeout(
        Command{"/usr/bin/ffprobe",
                {"-v", "error", "-f", "h264", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                 file.string()},
                {},
                {}},
        20s, "ffprobe");
    return r.ok() ? std::string(trim_ascii(r.output().out)) : r.error().message;
  }

  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::filesystem::path dir_;
  std::string ip_;
  std::shared_ptr<ScaledClock> clock_;
  std::shared_ptr<PushedJars> pushed_ = std::make_shared<PushedJars>();
  StreamErrorNotifier notifier_;  // given to the sessions that start() makes
  double clock_scale_ = 20.0;     // how much faster than real time the sessions' clock runs
};

}  // namespace
}  // namespace vornale
