// Fault drills on a streaming session against the simulator and Debian's adb: a screen server that exits or
// announces an oversize packet, the instance killed, the adb server killed. Each drill must end in an error
// status, the session must stream again by itself, and nothing may be left behind (server processes, adb
// tunnels, tasks).
#include "session_sim_fixture.hpp"

#include <mutex>

namespace vornale {
namespace {

class FaultDrill : public SessionSim {
 protected:
  void SetUp() override {
    SessionSim::SetUp();
    notifier_ = std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
        [this](const std::string&, const std::string& message) {
          std::lock_guard lock(mutex_);
          notified_.push_back(message);
        });
  }
  std::vector<std::string> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }

  std::mutex mutex_;
  std::vector<std::string> notified_;  // guarded by mutex_
};

// The states that followed index `from`, errors included ("error").
std::vector<std::string> states_since(const std::vector<std::string>& all, std::size_t from) {
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

bool in_order(const std::vector<std::string>& states, const std::vector<std::string>& wanted) {
  auto at = states.begin();
  for (const auto& w : wanted) {
    at = std::find(at, states.end(), w);
    if (at == states.end()) return false;
    ++at;
  }
  return true;
}

TEST_F(FaultDrill, EachFaultEndsInItsStatusAndTheSessionRecoversWithNothingLeaked) {
  const auto inst = instance(1);
  const std::string key = inst.value("serial", "");
  const std::string id = inst.value("id", "");
  auto r = start(key, StreamOptions{});
  auto viewer = attach_viewer(*r.session);
  Collector<MediaPacket> video(std::move(viewer.video));
  Collector<std::string> text(std::move(viewer.text));
  ASSERT_TRUE(FakeAdb::wait_until([&] { return video.items().size() >= 4; }, 60s)) << nlohmann::json(text.items()).dump();

  const auto knobs = [&](const nlohmann::json& k) { sim_->call("POST", "/instances/" + id + "/knobs", k); };
  struct Drill {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;  // once the error was seen
    std::string error_prefix;
  };
  const std::vector<Drill> drills{
      {"server exits", [&] { knobs({{"exitNow", true}}); }, [&] { knobs({{"exitNow", false}}); }, "video 流中断（"},
      {"oversize packet", [&] { knobs({{"oversizeAfter", 1}}); }, [&] { knobs({{"oversizeAfter", 0}}); },
       "帧尺寸异常: 16777217 字节"},
      {"adb server killed", [&] { (void)adb_out({"kill-server"}); }, [] {}, "video 流中断（"},
      {"instance killed", [&] { sim_->call("DELETE", "/instances/" + id); },
       [&] { ASSERT_EQ(instance(1).value("serial", ""), key); }, "video 流中断（"},
  };
  for (const auto& d : drills) {
    SCOPED_TRACE(d.name);
    const std::size_t states_before = states(text).size();
    const std::size_t notified_before = notified().size();
    d.fault();
    ASSERT_TRUE(FakeAdb::wait_until([&] {
      const auto n = notified();
      return std::any_of(n.begin() + static_cast<long>(notified_before), n.end(),
                         [&](const std::string& m) { return m.starts_with(d.error_prefix); });
    }, 60s)) << nlohmann::json(notified()).dump();
    d.mend();
    // Streaming again, from a fresh connection.
    const std::size_t packets = video.items().size();
    ASSERT_TRUE(FakeAdb::wait_until([&] {
      const auto s = states_since(states(text), states_before);
      return in_order(s, {"error", "reconnecting", "connecting", "meta", "streaming"}) &&
             video.items().size() >= packets + 4;
    }, 60s)) << nlohmann::json(states_since(states(text), states_before)).dump();
    // One screen server, no tunnel left registered (the connected session's tunnel is removed once connected).
    EXPECT_TRUE(FakeAdb::wait_until([&] { return servers(id).size() == 1; }))
        << sh(id, "for p in $(pgrep -f 'scrcpy[.]Server'); do tr '\\000' ' ' < /proc/$p/cmdline; echo; done");
    EXPECT_TRUE(FakeAdb::wait_until([&] {
      return trimmed(adb_out({"forward", "--list"})).empty() && trimmed(adb_out({"-s", key, "reverse", "--list"})).empty();
    })) << adb_out({"forward", "--list"}) << adb_out({"-s", key, "reverse", "--list"});
  }
  detach_viewer(*r.session);
  close(r);
  EXPECT_EQ(state_of(text.items().back()), "closed");
  EXPECT_TRUE(FakeAdb::wait_until([&] { return servers(id).empty(); }));
  EXPECT_TRUE(FakeAdb::wait_until([] { return TaskGroup::live_total().load() == 0; }, 10s)) << TaskGroup::live_total().load();
}

}  // namespace
}  // namespace vornale
