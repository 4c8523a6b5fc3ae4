// The supervisor's waits between attempts, read from the session clock while a session keeps failing: failed
// attempts back off from 500 ms doubling to 30 s, with "reconnecting" before each wait. And a close that comes
// while a bridge bootstrap waits on a hung or slow instance.
#include "stream/session/shared_server.hpp"

#include "session_sim_fixture.hpp"

#include <algorithm>
#include <iterator>

namespace vornale {
namespace {

// The waits the supervisor asked of the clock, without the parking guard's 5 s ticks that run beside it.
std::vector<std::chrono::milliseconds> waits_without_guard(const ScaledClock& clock) {
  std::vector<std::chrono::milliseconds> out;
  for (auto d : clock.sleeps()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms != std::chrono::milliseconds(GUARD_TICK)) out.push_back(ms);
  }
  return out;
}

class SupervisorSim : public SessionSim {};

// The adb commands this process runs now (its adb children; the adb server daemon is not one of them).
std::vector<std::string> adb_children() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self || line.substr(open + 1, close - open - 1) != "adb") continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(argv.begin(), argv.end(), '\0', ' ');
    out.push_back(argv);
  }
  return out;
}

TEST_F(SupervisorSim, FailedAttemptsBackOffFromHalfASecondDoublingToThirtySeconds) {
  const auto inst = instance(1);
  const std::string key = inst.value("serial", "");
  // Every adb call fails: each attempt fails at once, so only the back-off spaces them.
  const auto broken = dir_ / "adb-broken";
  std::ofstream(broken) << "#!/bin/sh\necho 'error: adb is broken' >&2\nexit 1\n";
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);

  auto r = start(key, StreamOptions{}, broken);
  auto viewer = attach_viewer(*r.session);
  Collector<std::string> text(std::move(viewer.text));
  const std::vector<std::chrono::milliseconds> want{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms};
  ASSERT_TRUE(FakeAdb::wait_until([&] { return waits_without_guard(*clock_).size() >= want.size(); }, 60s))
      << ::testing::PrintToString(waits_without_guard(*clock_));
  auto waits = waits_without_guard(*clock_);
  waits.resize(want.size());
  EXPECT_EQ(waits, want);

  // Each wait follows an error and a "reconnecting" status, and the next attempt says "connecting" (the first
  // attempt's "connecting" went out before the viewer came).
  const auto s = states(text);
  std::vector<std::string> cycle;
  for (const auto& st : s) {
    if ((st == "connecting" || st == "reconnecting" || st == "error") && (!cycle.empty() || st == "error")) {
      cycle.push_back(st);
    }
  }
  ASSERT_GE(cycle.size(), 9u) << nlohmann::json(s).dump();
  for (std::size_t i = 0; i + 2 < 9; i += 3) {
    EXPECT_EQ(cycle[i], "error") << i << nlohmann::json(cycle).dump();
    EXPECT_EQ(cycle[i + 1], "reconnecting") << i << nlohmann::json(cycle).dump();
    EXPECT_EQ(cycle[i + 2], "connecting") << i << nlohmann::json(cycle).dump();
  }
  detach_viewer(*r.session);
  close(r);
  EXPECT_EQ(state_of(text.items().back()), "closed");
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s));
}

// A bridge bootstrap on an instance that answers adb slowly or not at all: closing the session lets go of it at
// once, says "closed", and leaves no adb command running.
TEST_F(SupervisorSim, CloseDuringAHungOrSlowBridgeBootstrapEndsAtOnceWithNoAdbLeft) {
  const struct {
    const char* name;
    int slot;
    nlohmann::json knobs;
  } cases[] = {{"hang", 1, {{"hang", true}}}, {"slow", 2, {{"slowMs", 4000}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inst = instance(c.slot);
    const std::string key = inst.value("serial", "");
    const std::string id = inst.value("id", "");
    const DirectRequest ports{inst["bridgeVideoPort"].get<std::uint16_t>(),
                              inst["bridgeControlPort"].get<std::uint16_t>()};
    // Online in adb before the fault, so the bootstrap gets past its connection check to the device work.
    adb_out({"connect", key});
    ASSERT_TRUE(FakeAdb::wait_until([&] { return trimmed(adb_out({"-s", key, "get-state"})) == "device"; }));
    sim_->call("POST", "/instances/" + id + "/knobs", c.knobs);

    const std::size_t bootstraps = traced({"ph=direct_bootstrap_needed", "key=" + key});
    auto r = start_direct(key, StreamOptions{}, ports);
    auto viewer = attach_viewer(*r.session);
    Collector<std::string> text(std::move(viewer.text));
    ASSERT_TRUE(FakeAdb::wait_until(
        [&] { return traced({"ph=direct_bootstrap_needed", "key=" + key}) > bootstraps; }, 60s));
    // Into its device work: an adb command runs or the adb server is being asked (not waited for: most of the
    // work talks to the adb server's socket and starts no child).
    (void)FakeAdb::wait_until([&] { return !adb_children().empty(); }, std::chrono::seconds(1));

    request_session_close(*r.session);
    // Generous for a loaded machine; a bootstrap that cannot be let go of holds the close for many seconds.
    ASSERT_EQ(r.done.wait_for(5s), std::future_status::ready) << ::testing::PrintToString(adb_children());
    r.done.get();
    EXPECT_EQ(state_of(text.items().back()), "closed");
    EXPECT_TRUE(FakeAdb::wait_until([&] { return adb_children().empty(); }, 5s))
        << ::testing::PrintToString(adb_children());
    detach_viewer(*r.session);
    sim_->call("POST", "/instances/" + id + "/knobs", {{"hang", false}, {"slowMs", 0}});
  }
}

}  // namespace
}  // namespace vornale
