// Steering runs while they go: pause between rounds, stop of the run and of one device, supply, removal, and
// requests aimed at what has already ended; same-millisecond starts and addresses that are not bare hosts.
#include "gesture_world.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornale::test {
namespace {

class GestureSteer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sim_available() || !w.sim.ok()) GTEST_SKIP() << "simulator not available";
  }
  std::size_t count_calls(const std::string& box, const std::string& dev, const std::string& path) {
    std::size_t n = 0;
    for (const auto& c : w.calls(box)) n += c["device"] == dev && c["path"] == path;
    return n;
  }
  GestureWorld& w = GestureWorld::get();
};

Json rounds(int n, std::uint64_t interval) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(tap_round(interval));
  return out;
}

TEST_F(GestureSteer, PauseThenStopTheRun) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  w.add_device(box, {{"name", "ps1"}, {"screen", "720x1280"}});
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(Json::array({device("ps1", box, rounds(100, 150))}))}});
  w.wait_status(id, [](const Json& s) { return s["devices"][0]["round"] >= 1; });
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", true}}), "ok null");
  Json s = w.wait_status(id, [](const Json& s) { return s["devices"][0]["phase"] == "paused"; });
  ASSERT_EQ(s["phase"], "paused");
  const std::size_t clicks = count_calls(box, "ps1", "/rpa/click");
  std::this_thread::sleep_for(Ms(700));
  EXPECT_EQ(count_calls(box, "ps1", "/rpa/click"), clicks);
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", false}}), "ok null");
  s = w.wait_status(id, [&](const Json& s) { return s["devices"][0]["round"].get<std::size_t>() > clicks; });
  EXPECT_EQ(s["devices"][0]["phase"], "running");

  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}}), "ok null");
  const std::size_t clicks_at_stop = count_calls(box, "ps1", "/rpa/click");
  s = w.wait_end(id);
  EXPECT_EQ(s["phase"], "stopped");
  EXPECT_EQ(s["devices"][0]["message"], "已停止");
  const std::string end = "已结束：1 台 · 共 " + std::to_string(s["devices"][0]["round"].get<int>()) + " 轮";
  EXPECT_EQ(s["message"], end);
  for (const std::string line : {"已暂停", "已继续", "收到停止请求（各台在当前手势后收手）", end.c_str()}) {
    EXPECT_TRUE(has_line(s, line)) << line;
  }
  EXPECT_LE(count_calls(box, "ps1", "/rpa/click"), clicks_at_stop + 1);
  const Json calls = w.calls(box);
  std::vector<std::string> touches;
  for (const auto& c : calls) {
    if (c["device"] == "ps1" && c["path"] == "/rpa/touch") touches.push_back(c["body"]);
  }
  EXPECT_EQ(touches, std::vector<std::string>{R"({"action":"up","name":"ps1","x":360,"y":640})"});

  // The run has ended: pause and stop change neither its phase nor its stored row.
  std::this_thread::sleep_for(Ms(400));
  const std::string row = "SELECT status || '|' || finished_at FROM rpa_gesture_run WHERE id='" + id + "'";
  const std::string stored = w.sql_text(row);
  EXPECT_EQ(stored.substr(0, 8), "stopped|");
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", true}}), "ok null");
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}}), "ok null");
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", false}, {"machine", "ps1"}}), "ok null");
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}, {"machine", "ps1"}}), "ok null");
  s = w.status(id);
  EXPECT_EQ(s["phase"], "stopped");
  EXPECT_EQ(s["devices"][0]["phase"], "stopped");
  EXPECT_EQ(s["devices"][0]["message"], "已停止");
  std::this_thread::sleep_for(Ms(700));
  EXPECT_EQ(w.sql_text(row), stored);
}

TEST_F(GestureSteer, OneDeviceStopSupplyAndRemoval) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  w.add_device(box, {{"name", "sd1"}, {"screen", "720x1280"}});
  w.add_device(box, {{"name", "sd2"}, {"screen", "720x1280"}});
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(Json::array({device("sd1", box, rounds(50, 100)),
                                                                               device("sd2", box, rounds(50, 100))}))}});
  w.wait_status(id, [](const Json& s) { return s["devices"][0]["round"] >= 1 && s["devices"][1]["round"] >= 1; });
  const Json items = Json::array({Json{{"machine", "sd2"}, {"rounds", rounds(2, 100)}},
                                  Json{{"machine", "nobody"}, {"rounds", rounds(1, 100)}}});
  EXPECT_EQ(w.call("gesture_run_supply", {{"runId", id}, {"items", items}}), "ok 2");
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}, {"machine", "sd1"}}), "ok null");
  Json s = w.status(id);
  EXPECT_EQ(s["devices"][0]["remaining"], 0);
  EXPECT_EQ(s["devices"][0]["nextRounds"].size(), 0u);
  EXPECT_TRUE(has_line(s, "补计划 2 轮"));
  const Json to_sd1 = Json::array({Json{{"machine", "sd1"}, {"rounds", rounds(3, 100)}}});
  EXPECT_EQ(w.call("gesture_run_supply", {{"runId", id}, {"items", to_sd1}}), "ok 0");
  s = w.wait_status(id, [](const Json& s) { return s["devices"][0]["message"] == "已停止"; });
  EXPECT_EQ(s["devices"][0]["phase"], "stopped");
  EXPECT_EQ(s["devices"][1]["phase"], "running");

  // Removed while going: gone from the commands, and its end is still stored.
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}}), "ok null");
  EXPECT_EQ(w.call("gesture_run_remove", {{"runId", id}}), "ok null");
  EXPECT_EQ(w.ok("gesture_run_status", {{"runId", id}}), Json::array());
  EXPECT_EQ(w.call("gesture_run_supply", {{"runId", id}, {"items", items}}), "error 运行不存在（可能已结束）");
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}}), "error 运行不存在");
  const std::string row = "SELECT status || '|' || (finished_at IS NOT NULL) FROM rpa_gesture_run WHERE id='" + id + "'";
  for (int i = 0; i < 200 && w.sql_text(row) != "stopped|1"; ++i) std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(w.sql_text(row), "stopped|1");
}

TEST_F(GestureSteer, DevicesAStopKeptFromStartingEndStopped) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  Json devices = Json::array();
  for (const std::string name : {"ns1", "ns2", "ns3"}) {
    w.add_device(box, {{"name", name}, {"screen", "720x1280"}});
    devices.push_back(device(name, box, rounds(100, 150)));
  }
  // One at a time: the second waits for the first's permit and still starts after the stop; the third never does.
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(devices, 1)}});
  w.wait_status(id, [](const Json& s) { return s["devices"][0]["round"] >= 1; });
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", true}, {"machine", "ns3"}}), "ok null");
  EXPECT_EQ(w.call("gesture_run_stop", {{"runId", id}}), "ok null");
  Json s = w.wait_end(id);
  EXPECT_EQ(s["phase"], "stopped");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s["devices"][i]["phase"], "stopped") << i;
  EXPECT_EQ(s["devices"][2]["round"], 0);
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", id}, {"paused", false}, {"machine", "ns3"}}), "ok null");
  EXPECT_EQ(w.status(id)["devices"][2]["phase"], "stopped");
  const std::string stored = "SELECT group_concat(status) FROM (SELECT status FROM rpa_gesture_run_device WHERE run_id='" +
                             id + "' ORDER BY id)";
  for (int i = 0; i < 200 && w.sql_text(stored) != "stopped,stopped,stopped"; ++i) std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(w.sql_text(stored), "stopped,stopped,stopped");
}

// A listening socket on 127.0.0.1 that must never see a connection.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool saw_connection() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int fd;
  int port;
};

TEST_F(GestureSteer, SameMillisecondStartsAndHostsWithPorts) {
  Listener listener;
  const std::string port_host = "127.0.0.1:" + std::to_string(listener.port) + "/x?";
  auto saved = gesture_clock().wall_ms;
  gesture_clock().wall_ms = [] { return std::uint64_t{1700000000000}; };
  const std::string a = w.ok("gesture_run_start", {{"plan", plan(Json::array({device("h1", port_host, rounds(1, 0))}))}});
  const std::string b = w.ok("gesture_run_start", {{"plan", plan(Json::array({device("h2", "a@b", rounds(1, 0))}))}});
  gesture_clock().wall_ms = saved;
  EXPECT_EQ(a, "grun_1700000000000");
  EXPECT_EQ(b, "grun_1700000000001");
  const Json sa = w.wait_end(a), sb = w.wait_end(b);
  EXPECT_EQ(sa["devices"][0]["message"], "预检失败（连接不上 RPA agent）");
  EXPECT_TRUE(has_line(sa, "[h1] check 失败: /rpa/check 请求失败: not a bare host address: " + port_host));
  EXPECT_EQ(sb["devices"][0]["message"], "预检失败（连接不上 RPA agent）");
  EXPECT_FALSE(listener.saw_connection());
  std::this_thread::sleep_for(Ms(700));
  EXPECT_EQ(w.sql_text("SELECT count(*) FROM rpa_gesture_run WHERE id IN ('" + a + "','" + b + "')"), "2");
}

TEST_F(GestureSteer, PlanChecksAndUnknownRuns) {
  EXPECT_EQ(w.call("gesture_run_start", {{"plan", plan(Json::array())}}), "error 没有可用的目标云机");
  EXPECT_EQ(w.call("gesture_run_start", {{"plan", plan(Json::array({device("m1", "", rounds(1, 0))}))}}),
            "error 设备 PlanDevice { machine: \"m1\", host_ip: \"\", label: \"\", rounds: [PlanRound { hesitation_ms: 0, "
            "interval_ms: 0, long_pause_ms: 0, gestures: [PlanGesture { kind: \"tap\", points: [], duration_ms: 60 }], "
            "gap_ms: [] }] } 缺少 machine/hostIp");
  EXPECT_EQ(w.call("gesture_run_start",
                   {{"plan", plan(Json::array({device("m1", "h", Json::array()), device("m2", "", rounds(1, 0))}))}}),
            "error 设备 m1 没有计划（前端要先采样）");
  const std::string refused = w.call("gesture_run_start", {{"plan", Json{{"macroName", "x"}, {"openApp", nullptr}, {"devices", Json::array()}}}});
  EXPECT_NE(refused.find("invalid type: null, expected a string"), std::string::npos) << refused;
  EXPECT_NE(refused.find("plan"), std::string::npos) << refused;
  EXPECT_EQ(w.call("gesture_run_pause", {{"runId", "grun_x"}, {"paused", true}}), "error 运行不存在");
  EXPECT_EQ(w.ok("gesture_run_status", {{"runId", "grun_x"}}), Json::array());
}

}  // namespace
}  // namespace vornale::test
