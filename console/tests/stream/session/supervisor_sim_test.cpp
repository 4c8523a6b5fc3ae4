// The supervisor's waits between attempts, read from the session clock while a session keeps failing: failed
// attempts back off from 500 ms doubling to 30 s, with "reconnecting" before each wait.
#include "stream/session/shared_server.hpp"

#include "session_sim_fixture.hpp"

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

}  // namespace
}  // namespace vornale
