// Whole runs against the simulator's automation agents: exact bodies and log lines of a portrait device, a
// landscape one, a tripped breaker, a failed precheck, an agent that is down, the concurrency limit, the touch
// paths' timing, and the last save of an orderly quit.
#include "gesture_world.hpp"

#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_persist.hpp"
#include "gesture/gesture_runner.hpp"
#include "gesture/rpa_agent.hpp"
#include "support/runtime.hpp"

#include <future>

#include <algorithm>
#include <map>

namespace vornale::test {
namespace {

// Plays whole gesture runs against simulated phones and checks what reached them. A test adds a
// box, puts devices and faults on it, starts a run by command, waits for its end and then compares
// the run's snapshot and log lines with the calls the simulator recorded. Arrival and reply times
// in those calls carry the checks on retries, concurrency and touch timing. One test skips the
// runner and posts single agent calls, and the last one ends a run through the exit save. The
// world is shared, so each test works on boxes of its own.
class GestureSimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests need no check of their own
    // for the simulator.
    if (!testing::sim_available() || !w.sim.ok()) GTEST_SKIP() << "simulator not available";
  }
  GestureWorld& w = GestureWorld::get();
};

// The arguments are taken by value and live in the coroutine's frame, so they outlast the caller's
// temporaries. The promise is a bare pointer and has to stay alive until set_value.
boost::asio::awaitable<void> post_into(std::shared_ptr<http::Client> client, std::string host, std::string path,
                                       std::promise<Result<Json>>* out) {
  std::string machine = "e1";
  Json params = Json::object();
  auto r = co_await rpa_agent_post(*client, std::move(host), std::move(machine), std::move(path), std::move(params));
  out->set_value(std::move(r));
}

// One agent call from a test thread.
Result<Json> post_now(const std::string& host, const std::string& path) {
  http::ClientSettings settings;
  // The time limit on the call also bounds how long the test thread waits for the answer.
  settings.timeout = Ms(15000);
  auto client = http::Client::create(settings);
  if (!client) return client.failure();
  // The promise sits on this stack; get() below holds the function here until the coroutine has
  // delivered its result.
  std::promise<Result<Json>> done;
  auto answer = done.get_future();
  Runtime::global().spawn(post_into(*client, host, path, &done));
  return answer.get();
}

// The calls one device made, in arrival order.
std::vector<Json> calls_of(const Json& calls, const std::string& device) {
  std::vector<Json> out;
  for (const auto& c : calls) {
    if (c["device"] == device) out.push_back(c);
  }
  return out;
}

TEST_F(GestureSimRun, ThreeBoxesEndWithTheirTexts) {
  const std::string b1 = w.add_box(), b2 = w.add_box(), b3 = w.add_box(), b4 = w.add_box();
  ASSERT_FALSE(b1.empty() || b2.empty() || b3.empty() || b4.empty());
  // Two runs at once: four devices, and the same four (named with "b") plus one whose agent is down.
  for (const std::string sfx : {"", "b"}) {
    w.add_device(b1, {{"name", "p1" + sfx}, {"screen", "1080x2400"}});
    w.add_device(b1, {{"name", "land" + sfx}, {"screen", "2400x1080"}});
    w.add_device(b2, {{"name", "brk" + sfx}, {"screen", "1080x2400"}});
    w.add_fault(b2, {{"device", "brk" + sfx}, {"path", "/rpa/click"}, {"code", 1}, {"message", "tap refused"}});
    w.add_device(b3, {{"name", "chk" + sfx}, {"screen", "1080x2400"}});
    w.add_fault(b3, {{"device", "chk" + sfx}, {"path", "/rpa/check"}, {"code", 1}, {"message", "not ready"}});
  }
  w.add_device(b4, {{"name", "gone"}, {"screen", "1080x2400"}});
  // Here the agent itself cannot be reached, while chk's agent answers with an error code. Both
  // end with the same precheck message.
  w.sim.call("POST", "/boxes/" + b4 + "/agent/down", {{"down", true}});

  // One gesture of each kind, with values at and past the edges: fractions of 1.0, -0.1 and 1e300,
  // a long press of 100 ms and a swipe of 2000 ms.
  const Json p1_round = round_of(Json::array({
      gesture("tap", Json::array({point(0.5, 0.25)}), 60),
      gesture("long_press", Json::array({point(1.0, -0.1)}), 100),
      gesture("swipe", Json::array({point(0, 0), point(1e300, 0.5)}), 2000),
      gesture("path", Json::array({point(0.1, 0.1, 0), point(0.2, 0.2, 50), point(0.3, 0.3, 100)}), 100),
  }));
  // Three refused taps in a row are enough to trip the breaker, so brk ends inside its first round
  // with 0 rounds complete.
  const Json three_taps = round_of(Json::array({gesture("tap", Json::array(), 60), gesture("tap", Json::array(), 60),
                                                gesture("tap", Json::array(), 60)}));
  auto devices_with = [&](const std::string& sfx) {
    return Json::array({device("p1" + sfx, b1, Json::array({p1_round}), "P1" + sfx),
                        device("land" + sfx, b1, Json::array({tap_round()})),
                        device("brk" + sfx, b2, Json::array({three_taps})),
                        device("chk" + sfx, b3, Json::array({tap_round()}))});
  };
  // The first run is not awaited before the second starts, so both are live together.
  const std::string four = w.ok("gesture_run_start", {{"plan", plan(devices_with(""), 2)}}).get<std::string>();
  Json five_devices = devices_with("b");
  five_devices.push_back(device("gone", b4, Json::array({tap_round()})));
  const std::string five = w.ok("gesture_run_start", {{"plan", plan(five_devices, 2)}}).get<std::string>();
  ASSERT_NE(four, five);

  const Json s4 = w.wait_end(four), s5 = w.wait_end(five);
  ASSERT_TRUE(s4.is_object() && s5.is_object());
  // One healthy device and three failed ones still end this run as "stopped". With the unreachable
  // device added, the other run ends as "failed" and its message counts 4 failed and 1 healthy.
  EXPECT_EQ(s4["phase"], "stopped");
  EXPECT_EQ(s4["message"], "已结束：4 台 · 共 1 轮");
  EXPECT_EQ(s5["phase"], "failed");
  EXPECT_EQ(s5["message"], "4 台失败 · 1 台正常 · 共 1 轮");
  EXPECT_EQ(s5["devices"][4]["message"], "预检失败（连接不上 RPA agent）");

  const auto& d = s4["devices"];
  EXPECT_EQ(d[0]["phase"], "stopped");
  EXPECT_EQ(d[0]["message"], "已停止");
  EXPECT_EQ(d[0]["lastSample"], "起手 0ms · tap 60ms · 共 4 个手势 · 间隔 0s");
  EXPECT_EQ(d[1]["phase"], "failed");
  EXPECT_EQ(d[1]["message"], "设备处于横屏（2400×1080），手势按竖屏录制，暂不支持");
  EXPECT_EQ(d[2]["phase"], "failed");
  EXPECT_EQ(d[2]["message"], "连续失败 3 次，该台已熔断");
  EXPECT_EQ(d[3]["phase"], "failed");
  // Each failed check counts, so a device that never began its replay still shows 3 fails.
  EXPECT_EQ(d[3]["fails"], 3);
  EXPECT_EQ(d[3]["message"], "预检失败（连接不上 RPA agent）");

  // The tag in front of a line is the device's label where it has one, "P1", and otherwise its
  // name, "land". The chk device logs two waits for three checks, because the third failure ends
  // it.
  for (const char* line : {"开跑：4 台 · 并发 2 · 手势「手势A」", "[P1] 预检 p1 …", "[P1] 已注册连接（设备亮屏）",
                           "[P1] 物理坐标空间 1080×2400", "[P1] 开跑（并发上限 2，计划 1 轮）",
                           "[P1] 第 1 轮完成 · 起手 0ms · tap 60ms · 共 4 个手势 · 间隔 0s", "[P1] 结束（1 轮）",
                           "[land] 横屏，跳过", "[brk] 手势 1 失败：/rpa/click code=1 tap refused",
                           "[brk] 连续失败 3 次，熔断该台", "[brk] 结束（0 轮）",
                           "[chk] check 失败: /rpa/check code=1 not ready", "[chk] 2s 后重试（第 1 轮）",
                           "[chk] 4s 后重试（第 2 轮）", "[chk] 预检失败，该台已熔断", "已结束：4 台 · 共 1 轮"}) {
    EXPECT_TRUE(has_line(s4, line)) << line;
  }
  EXPECT_FALSE(has_line(s4, "[land] 结束（0 轮）"));  // endings before the replay write no end line

  // The portrait device's bodies, in order, keys in byte order.
  std::vector<std::string> bodies;
  // The run's twin p1b is on the same box; calls_of compares the whole name, so its calls stay
  // out.
  for (const auto& c : calls_of(w.calls(b1), "p1")) bodies.push_back(c["body"]);
  // On 1080x2400 the tap at 0.5, 0.25 lands on 540, 600. The long press is raised from 100 to 300
  // ms and the swipe cut from 2000 to 1500 ms, with points held on the screen: 1e300 becomes 1079
  // and -0.1 becomes 0. The path is down, two moves and an up at its last point. One more up at
  // the centre, 540, 1200, closes the device's run.
  const std::vector<std::string> expected = {
      R"({"name":"p1"})", R"({"name":"p1"})", R"({"name":"p1"})", R"({"cmd":"wm size","name":"p1"})",
      R"({"name":"p1","x":540,"y":600})", R"({"duration":300,"name":"p1","x":1079,"y":0})",
      R"({"duration":1500,"name":"p1","x1":0,"x2":1079,"y1":0,"y2":1200})",
      R"({"action":"down","name":"p1","x":108,"y":240})", R"({"action":"move","name":"p1","x":216,"y":480})",
      R"({"action":"move","name":"p1","x":324,"y":720})", R"({"action":"up","name":"p1","x":324,"y":720})",
      R"({"action":"up","name":"p1","x":540,"y":1200})"};
  EXPECT_EQ(bodies, expected);

  // The failed precheck's three checks: 2 s and then 4 s apart at least.
  std::vector<double> checks;
  for (const auto& c : calls_of(w.calls(b3), "chk")) {
    if (c["path"] == "/rpa/check") checks.push_back(c["arrivedMs"].get<double>());
  }
  ASSERT_EQ(checks.size(), 3u);
  // Only lower bounds are checked, since a busy machine can stretch the waits but must not shorten
  // them.
  EXPECT_GE(checks[1] - checks[0], 2000.0);
  EXPECT_GE(checks[2] - checks[1], 4000.0);
}

TEST_F(GestureSimRun, ConcurrencyLimitHolds) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  Json devices = Json::array();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "c" + std::to_string(i);
    w.add_device(box, {{"name", name}, {"screen", "720x1280"}});
    devices.push_back(device(name, box, Json::array({tap_round(150)})));
  }
  // The fault names no device, so it slows the clicks of all six.
  w.add_fault(box, {{"path", "/rpa/click"}, {"delayMs", 50}});
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(devices, 2)}}).get<std::string>();
  const Json s = w.wait_end(id);
  EXPECT_EQ(s["message"], "已结束：6 台 · 共 6 轮");
  // Per device, the time from its first call's arrival to its last call's reply.
  std::map<std::string, std::pair<double, double>> spans;
  for (const auto& c : w.calls(box)) {
    const double at = c["arrivedMs"].get<double>(), done = c["repliedMs"].get<double>();
    // try_emplace sets the span on a device's first call and leaves an existing one alone; the two
    // lines below then widen it.
    auto [it, fresh] = spans.try_emplace(c["device"].get<std::string>(), at, done);
    it->second.first = std::min(it->second.first, at);
    it->second.second = std::max(it->second.second, done);
  }
  ASSERT_EQ(spans.size(), 6u);
  for (const auto& [name, span] : spans) {
    // The count is taken at the moment a span starts, because the number of open spans can only
    // grow there. The span counts itself: with spans 0-100, 20-120 and 130-200, the second one
    // finds 2, which is the limit.
    int overlapping = 0;
    for (const auto& [other, o] : spans) {
      if (o.first <= span.first && span.first <= o.second) ++overlapping;
    }
    EXPECT_LE(overlapping, 2) << name;
  }
}

TEST_F(GestureSimRun, PathsKeepTheirClock) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  w.add_device(box, {{"name", "path20"}, {"screen", "1080x2400"}});
  w.add_device(box, {{"name", "path300"}, {"screen", "1080x2400"}});
  // Touches answered in 20 ms leave room for the path's timing; answers that take 300 ms do not.
  w.add_fault(box, {{"device", "path20"}, {"path", "/rpa/touch"}, {"delayMs", 20}});
  w.add_fault(box, {{"device", "path300"}, {"path", "/rpa/touch"}, {"delayMs", 300}});
  Json sixty = Json::array();
  // The 60 points run from 0 to 1000 ms in whole milliseconds: point 30 is due at 30 * 1000 / 59 =
  // 508.
  for (int i = 0; i < 60; ++i) sixty.push_back(point(0.01 * i, 0.5, static_cast<std::uint64_t>(i * 1000 / 59)));
  Json five = Json::array();
  // The points are 50 ms apart, far less than the 300 ms an answer takes, so this path has to fall
  // behind.
  for (int i = 0; i < 5; ++i) five.push_back(point(0.1 * i, 0.5, static_cast<std::uint64_t>(i * 50)));
  Json devices = Json::array({device("path20", box, Json::array({round_of(Json::array({gesture("path", sixty, 1000)}))})),
                              device("path300", box, Json::array({round_of(Json::array({gesture("path", five, 200)}))}))});
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(devices, 2)}}).get<std::string>();
  const Json s = w.wait_end(id);
  EXPECT_EQ(s["message"], "已结束：2 台 · 共 2 轮");

  const Json calls = w.calls(box);
  auto touches = [&](const std::string& dev) {
    std::vector<Json> out;
    for (const auto& c : calls_of(calls, dev)) {
      if (c["path"] == "/rpa/touch") out.push_back(c);
    }
    return out;
  };
  const auto t20 = touches("path20");
  ASSERT_EQ(t20.size(), 62u);  // down, 59 moves, up, release
  // The path's clock starts when the down call has been answered, so the point times are measured
  // from that reply.
  const double clock0 = t20[0]["repliedMs"].get<double>();
  // Calls 1 to 59 are the moves. Each may come late but not before its point is due, and call i
  // must carry the x of point i (for i = 1, 10.8 gives 11), so a skipped or merged point would
  // show.
  for (std::size_t i = 1; i < 60; ++i) {
    EXPECT_GE(t20[i]["arrivedMs"].get<double>(), clock0 + sixty[i]["t"].get<double>()) << i;
    EXPECT_NE(t20[i]["body"].get<std::string>().find("\"move\""), std::string::npos);
    const int x = Json::parse(t20[i]["body"].get<std::string>())["x"];
    EXPECT_EQ(x, gesture_pixel(0.01 * static_cast<double>(i), 1080));
  }
  bool late = false;
  // rfind with position 0 tests for a prefix; the measured time after it differs from run to run.
  for (const auto& l : log_texts(s)) late = late || l.rfind("[path300] path 实际耗时 ", 0) == 0;
  EXPECT_TRUE(late);
}

TEST_F(GestureSimRun, WakeAndOpenApp) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  w.add_device(box, {{"name", "wk"}, {"screen", "720x1280"}, {"screenOn", false}});
  // This device answers but keeps another app in front, so the attempts to open com.demo cannot
  // succeed.
  w.add_device(box, {{"name", "stuck"}, {"screen", "720x1280"}, {"openAppTakes", false}, {"foreground", "com.other"}});
  Json p = plan(Json::array({device("wk", box, Json::array({tap_round()})), device("stuck", box, Json::array({tap_round()}))}), 2);
  p["wakeScreen"] = true;
  p["openApp"] = "com.demo";
  const std::string id = w.ok("gesture_run_start", {{"plan", p}});
  const Json s = w.wait_end(id);
  // Both devices finish their round: an app that did not open is logged, and the run goes on
  // without it.
  EXPECT_EQ(s["message"], "已结束：2 台 · 共 2 轮");
  for (const char* line : {"[wk] 已注册连接（设备息屏）", "[wk] 设备息屏，发一次电源键唤醒…", "[wk] 已打开应用 com.demo",
                           "[stuck] 前台不是 com.demo（当前 topResumedActivity=ActivityRecord{1a2b3c u0 com.other/.MainActivity t12}），重试 1/3",
                           "[stuck] 前台不是 com.demo（当前 topResumedActivity=ActivityRecord{1a2b3c u0 com.other/.MainActivity t12}），重试 3/3",
                           "[stuck] 打开应用没成功（继续跑）", "[stuck] 第 1 轮完成 · 起手 0ms · tap 60ms · 间隔 0s"}) {
    EXPECT_TRUE(has_line(s, line)) << line;
  }
  std::vector<std::string> keys;
  for (const auto& c : calls_of(w.calls(box), "wk")) {
    if (c["path"] == "/rpa/key") keys.push_back(c["body"]);
  }
  // The power key toggles the screen, so a second press could turn it off again; exactly one is
  // expected.
  EXPECT_EQ(keys, std::vector<std::string>{R"({"code":26,"name":"wk"})"});
}

TEST_F(GestureSimRun, AgentEdgeRepliesThroughTheClient) {
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  w.add_device(box, {{"name", "e1"}});
  // The page is longer than the part quoted in the error, which stops after 120 characters.
  const std::string html = "<html><body>" + std::string(600, 'x') + "</body></html>";
  // A code that cannot be read as an integer is reported as -1, and a message that is not text
  // becomes the default wording. The two are judged apart: codeHuge keeps its message "huge", and
  // messageNumber keeps its code 5. An oversized reply, here 5 << 20 = 5242880, gets a fixed text
  // without the path.
  const std::pair<Json, std::string> cases[] = {
      {{{"html", true}}, "/rpa/connect 响应非 JSON: " + html.substr(0, 120)},
      {{{"codeText", true}}, "/rpa/connect code=-1 未知错误"},
      {{{"codeFloat", true}}, "/rpa/connect code=-1 未知错误"},
      {{{"codeHuge", true}}, "/rpa/connect code=-1 huge"},
      {{{"messageNumber", true}}, "/rpa/connect code=5 未知错误"},
      {{{"status500", true}}, "/rpa/connect code=500 internal error"},
      {{{"oversize", 5 << 20}}, RPA_REPLY_TOO_LARGE_TEXT},
  };
  for (const auto& [fault, text] : cases) {
    Json f = fault;
    f["path"] = "/rpa/connect";
    w.add_fault(box, f);
    auto r = post_now(box, "/rpa/connect");
    // The fault is removed before the assertions, since a failed ASSERT leaves the test at once,
    // and the next case must meet only its own fault.
    w.sim.call("DELETE", "/boxes/" + box + "/agent/faults");
    ASSERT_FALSE(r.ok()) << fault.dump();
    EXPECT_EQ(r.error(), text) << fault.dump();
  }
  // This reply is still read as a success, and the output field comes through as ordinary text.
  w.add_fault(box, {{"path", "/rpa/shell"}, {"rawControl", true}});
  auto raw = post_now(box, "/rpa/shell");
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ((*raw)["output"], "Physical size:1080x2400");
  w.sim.call("DELETE", "/boxes/" + box + "/agent/faults");

  // Two ways of losing the connection are told apart: a reply cut short gives an error that does
  // not begin with the path, while a reset gives the path followed by the request-failed text.
  w.add_fault(box, {{"path", "/rpa/connect"}, {"cut", true}});
  auto cut = post_now(box, "/rpa/connect");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().rfind("/rpa/connect", 0), 0u) << cut.error();  // a failed read: the client's text alone
  w.sim.call("DELETE", "/boxes/" + box + "/agent/faults");
  w.add_fault(box, {{"path", "/rpa/connect"}, {"reset", true}});
  auto reset = post_now(box, "/rpa/connect");
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().rfind("/rpa/connect 请求失败: ", 0), 0u) << reset.error();
  w.sim.call("DELETE", "/boxes/" + box + "/agent/faults");
  // With the faults gone the same call succeeds, and its result is null.
  auto fine = post_now(box, "/rpa/connect");
  EXPECT_TRUE(fine.ok() && fine->is_null());
}

// An orderly quit mid-run: the periodic save is far off, yet each device's stored rounds are the swipes its agent
// got, a swipe still on its way when the quit came included, and no device sends anything afterwards.
TEST_F(GestureSimRun, AnOrderlyQuitStoresTheRoundsTheAgentsRan) {
  gesture_clock().persist_period = std::chrono::hours(1);
  const std::string box = w.add_box();
  ASSERT_FALSE(box.empty());
  // Each round holds exactly one swipe, so a device's swipes can be compared directly with its
  // stored rounds.
  const Json swipe_up = round_of(Json::array({gesture("swipe", Json::array({point(0.5, 0.8), point(0.5, 0.2)}), 150)}), 40);
  const std::vector<std::string> names = {"q1", "q2", "q3"};
  Json devices = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    w.add_device(box, {{"name", names[i]}, {"screen", "720x1280"}});
    // Slower answers for some, so that the quit finds swipes on their way.
    if (i > 0) w.add_fault(box, {{"device", names[i]}, {"path", "/rpa/swipe"}, {"delayMs", 150 * i}});
    // 500 rounds are far more than can be played before the quit, so the run cannot end by itself
    // first.
    devices.push_back(device(names[i], box, Json(std::vector<Json>(500, swipe_up))));
  }
  const std::string id = w.ok("gesture_run_start", {{"plan", plan(devices)}}).get<std::string>();
  // Waits until each device has completed 3 rounds, so the save finds all three in the middle of
  // their replay.
  const Json live = w.wait_status(id, [](const Json& s) {
    for (const auto& d : s["devices"]) {
      if (d["round"].get<int>() < 3) return false;
    }
    return true;
  });
  ASSERT_EQ(live["phase"], "running");

  // This has to return only after the swipes already sent are counted and stored, because the rows
  // and the simulator's calls are compared right after it.
  gesture_runs_save_at_exit(w.app);

  auto swipes = [&] {
    std::map<std::string, int> out;
    for (const auto& c : w.calls(box)) {
      if (c["path"] == "/rpa/swipe") ++out[c["device"].get<std::string>()];
    }
    return out;
  };
  const auto sent = swipes();
  // The exit save does not end the run. It is stored as running, the state that the next opening
  // of the database marks as interrupted.
  EXPECT_EQ(w.sql_text("SELECT status FROM rpa_gesture_run WHERE id = '" + id + "'"), "running");
  for (const auto& name : names) {
    EXPECT_GE(sent.at(name), 3) << name;
    EXPECT_EQ(w.sql_text("SELECT rounds FROM rpa_gesture_run_device WHERE run_id = '" + id + "' AND device_name = '" +
                         name + "'"),
              std::to_string(sent.at(name)))
        << name;
  }
  // Longer than a round of the slowest device: still nothing new.
  std::this_thread::sleep_for(Ms(1000));
  // Comparing the whole maps covers each device's count at once, and a single late swipe from one
  // of them would fail it.
  EXPECT_EQ(swipes(), sent);
}

}  // namespace
}  // namespace vornale::test
