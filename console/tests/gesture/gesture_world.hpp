#pragma once
// One world for the run tests of this program: a real main database in a temporary folder, the run registry
// and the save loop (a short period) on a test application, the gesture command rows, and the simulator whose
// boxes play the automation agents. Runs outlive single tests, so the world lives until the process ends.
#include "commands/families.hpp"
#include "common/fake_app.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"
#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_persist.hpp"
#include "gesture/gesture_run.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vornale::test {

using Ms = std::chrono::milliseconds;

class Answer : public Responder {
 public:
  void resolve(std::string json_text) override { text = "ok " + json_text; }
  void reject(std::string message) override { text = "error " + message; }
  std::string text;
};

struct GestureWorld {
  GestureWorld() : app(dir.path()), dispatcher(rows()) {
    auto opened = main_db_open(dir.path());
    if (opened.ok()) db = *opened;
    app.states().manage(db);
    app.states().manage(std::make_shared<GestureRunRegistry>());
    gesture_clock().persist_period = Ms(300);
    gesture_persist_loop(app);
  }
  static std::vector<CommandRow> rows() {
    auto r = gesture_commands();
    return {r.begin(), r.end()};
  }
  static GestureWorld& get() {
    static GestureWorld* world = new GestureWorld();  // never destroyed: the save loop keeps using it
    return *world;
  }

  // "ok <json>" or "error <text>".
  std::string call(const std::string& command, const Json& args = Json::object()) {
    auto answer = std::make_shared<Answer>();
    Invoke invoke;
    invoke.command = command;
    invoke.body = args.dump();
    invoke.window_label = "main";
    invoke.responder = answer;
    invoke.app = &app;
    EXPECT_TRUE(dispatcher.dispatch(std::move(invoke)));
    return answer->text;
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string a = call(command, args);
    EXPECT_EQ(a.rfind("ok ", 0), 0u) << command << ": " << a;
    return a.rfind("ok ", 0) == 0 ? Json::parse(a.substr(3)) : Json();
  }
  Json status(const std::string& id) {
    Json list = ok("gesture_run_status", {{"runId", id}});
    return list.is_array() && !list.empty() ? list[0] : Json();
  }
  // Polls until pred(status) holds or the time is up; the last status.
  Json wait_status(const std::string& id, const std::function<bool(const Json&)>& pred, Ms limit = Ms(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json s = status(id);
    while (!(s.is_object() && pred(s)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(Ms(20));
      s = status(id);
    }
    return s;
  }
  Json wait_end(const std::string& id, Ms limit = Ms(30000)) {
    return wait_status(id, [](const Json& s) { return s.is_object() && s["finishedAtMs"].get<std::uint64_t>() != 0; },
                       limit);
  }
  // One stored value of a query (text), or "NULL".
  std::string sql_text(const std::string& sql) {
    auto lock = db->db.lock();
    auto st = (*lock)->prepare(sql);
    if (!st) return "ERROR " + st.error();
    auto row = st->step();
    if (!row || !*row) return "NO ROW";
    return st->is_null(0) ? "NULL" : st->text(0);
  }

  void exec_sql(const std::string& sql) {
    auto lock = db->db.lock();
    auto r = (*lock)->exec(sql);
    EXPECT_TRUE(r.ok()) << r.error();
  }

  // A new box (on a free address) with the agent beside its API; its address.
  std::string add_box() {
    Json b = sim.call("POST", "/boxes", Json::object());
    return b.is_object() && b.contains("ip") ? b["ip"].get<std::string>() : "";
  }
  void add_device(const std::string& box, const Json& spec) { sim.call("POST", "/boxes/" + box + "/agent/devices", spec); }
  void add_fault(const std::string& box, const Json& spec) { sim.call("POST", "/boxes/" + box + "/agent/faults", spec); }
  Json calls(const std::string& box) { return sim.call("GET", "/boxes/" + box + "/agent/calls"); }

  TempFolder dir;
  FakeApp app;
  std::shared_ptr<AliasDb> db;
  Dispatcher dispatcher;
  testing::Sim sim;
};

// Plan pieces.
inline Json point(double nx, double ny, std::uint64_t t = 0) { return Json{{"nx", nx}, {"ny", ny}, {"t", t}}; }
inline Json gesture(const std::string& kind, Json points, std::uint64_t duration) {
  return Json{{"kind", kind}, {"points", std::move(points)}, {"durationMs", duration}};
}
inline Json round_of(Json gestures, std::uint64_t interval = 0, std::uint64_t hesitation = 0) {
  return Json{{"hesitationMs", hesitation}, {"intervalMs", interval}, {"longPauseMs", 0}, {"gestures", std::move(gestures)}};
}
inline Json tap_round(std::uint64_t interval = 0) { return round_of(Json::array({gesture("tap", Json::array(), 60)}), interval); }
inline Json device(const std::string& machine, const std::string& host, Json rounds, const std::string& label = "") {
  return Json{{"machine", machine}, {"hostIp", host}, {"label", label}, {"rounds", std::move(rounds)}};
}
inline Json plan(Json devices, std::uint64_t concurrency = 4) {
  return Json{{"macroName", "手势A"}, {"payloadJson", ""}, {"concurrency", concurrency}, {"staggerMaxMs", 0},
              {"devices", std::move(devices)}};
}

// The log lines without their "HH:MM:SS " stamp.
inline std::vector<std::string> log_texts(const Json& status) {
  std::vector<std::string> out;
  for (const auto& l : status["logs"]) out.push_back(l.get<std::string>().substr(9));
  return out;
}
inline bool has_line(const Json& status, const std::string& text) {
  for (const auto& l : log_texts(status)) {
    if (l == text) return true;
  }
  return false;
}

}  // namespace vornale::test
