#pragma once
// The automation store's commands through the real dispatcher, on a real main database in a temporary
// application-data folder.
#include "commands/families.hpp"
#include "common/fake_app.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace vornale::test {

class Recorder : public Responder {
 public:
  void resolve(std::string json_text) override { answer = "ok " + json_text; }
  void reject(std::string message) override { answer = "error " + message; }
  std::string answer;
};

class RpaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    auto opened = main_db_open(db_folder());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = *opened;
    app_.states().manage(db_);
  }

  // Where the main database lives: a fresh folder per test unless a fixture keeps it longer.
  virtual std::filesystem::path db_folder() const { return dir_.path(); }

  // "ok <json>" or "error <text>".
  std::string call(const std::string& command, const Json& args = Json::object()) {
    auto recorder = std::make_shared<Recorder>();
    Invoke invoke;
    invoke.command = command;
    invoke.body = args.dump();
    invoke.window_label = "main";
    invoke.responder = recorder;
    invoke.app = &app_;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invoke)));
    return recorder->answer;
  }
  // An async row answers on the runtime: its reply, once there.
  std::string await(const std::string& command, const Json& args = Json::object()) {
    auto recorder = std::make_shared<Recorder>();
    Invoke invoke;
    invoke.command = command;
    invoke.body = args.dump();
    invoke.window_label = "main";
    invoke.responder = recorder;
    invoke.app = &app_;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invoke)));
    for (int i = 0; i < 1000 && recorder->answer.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return recorder->answer;
  }
  // The reply of a call that must succeed.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << command << ": " << answer;
    if (answer.rfind("ok ", 0) != 0) return Json();
    return Json::parse(answer.substr(3));
  }
  // Runs SQL directly (seeding, triggers, checks).
  void exec(const std::string& sql) {
    auto lock = db_->db.lock();
    ASSERT_TRUE(lock.has_value());
    auto r = (*lock)->exec(sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::int64_t count(const std::string& table) {
    auto lock = db_->db.lock();
    auto st = (*lock)->prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(st.ok());
    (void)st->step();
    return st->integer(0);
  }

  Dispatcher dispatcher_{std::vector<CommandRow>(rpa_commands().begin(), rpa_commands().end())};
  FakeApp app_;
  TempFolder dir_;
  std::shared_ptr<AliasDb> db_;
};

}  // namespace vornale::test
