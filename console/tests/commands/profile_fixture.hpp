#pragma once
// A device-profile library on a real store in a temp folder, with its commands called by name through the
// dispatcher (they answer from a worker thread, so each call waits for its answer).
#include "commands/families.hpp"
#include "db/profile_store.hpp"
#include "db/query_text.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"
#include "common/fake_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace vornale::test {

class WaitingRecorder : public Responder {
 public:
  void resolve(std::string json_text) override { done_.set_value("ok " + json_text); }
  void reject(std::string message) override { done_.set_value("error " + message); }
  std::future<std::string> answer() { return done_.get_future(); }

 private:
  std::promise<std::string> done_;
};

class ProfileLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);  // local time eight hours east of UTC, no zone files needed
    tzset();
    auto store = profile_store_open(dir_ / "lib");
    ASSERT_TRUE(store.ok()) << store.error();
    state_ = std::make_shared<ProfileLibraryState>(std::move(*store));
    app_.states().manage(state_);
  }

  // "ok <json>" or "error <text>".
  std::string call(const std::string& command, const Json& args = Json::object()) {
    return call_text(command, args.dump());
  }
  std::string call_text(const std::string& command, const std::string& body) { return call_on(app_, command, body); }
  std::string call_on(FakeApp& app, const std::string& command, const std::string& body) {
    auto recorder = std::make_shared<WaitingRecorder>();
    auto answer = recorder->answer();
    Invoke invoke;
    invoke.command = command;
    invoke.body = body;
    invoke.window_label = "main";
    invoke.responder = recorder;
    invoke.app = &app;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invoke))) << command;
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "no answer";
    return answer.get();
  }
  // The reply of a call that must succeed.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << command << ": " << answer;
    if (answer.rfind("ok ", 0) != 0) return Json();
    return Json::parse(answer.substr(3));
  }
  std::string error(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.rfind("error ", 0), 0u) << command << ": " << answer;
    return answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer;
  }

  // Runs SQL on the library's connection (under its lock).
  std::string sql(const std::string& query) {
    auto lock = state_->store.lock();
    return text_of((*lock)->db, query);
  }
  void exec(const std::string& batch) {
    auto lock = state_->store.lock();
    auto r = (*lock)->db.exec(batch);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::filesystem::path root() { return dir_ / "lib"; }

  Dispatcher dispatcher_{std::vector<CommandRow>(real_profile_commands().begin(), real_profile_commands().end())};
  FakeApp app_;
  TempFolder dir_;
  std::shared_ptr<ProfileLibraryState> state_;
};

}  // namespace vornale::test
