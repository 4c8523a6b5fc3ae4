#pragma once
// Calls box-directory commands through a dispatcher of their rows, against a fresh main database registered as
// AliasDb in a test application. Answers read "ok <json text>" or "error <text>".
#include "commands/families.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"
#include "common/fake_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornale::test {

// Commands that run on a worker answer from there: wait() waits for the answer.
class AnswerRecorder : public Responder {
 public:
  void resolve(std::string json_text) override { set("ok " + json_text); }
  void reject(std::string message) override { set("error " + message); }
  std::string wait() {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(120), [&] { return done_; })) return "no answer";
    return answer_;
  }

 private:
  void set(std::string a) {
    std::lock_guard l(m_);
    answer_ = std::move(a);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string answer_;
};

// One command from the window "main", waited for.
inline std::string call_command(const Dispatcher& dispatcher, AppHandle* app, const std::string& command,
                                const std::string& body) {
  auto recorder = std::make_shared<AnswerRecorder>();
  Invoke invoke;
  invoke.command = command;
  invoke.body = body;
  invoke.window_label = "main";
  invoke.responder = recorder;
  invoke.app = app;
  EXPECT_TRUE(dispatcher.dispatch(std::move(invoke))) << command;
  return recorder->wait();
}

inline std::vector<CommandRow> directory_rows() {
  std::vector<CommandRow> rows;
  for (auto family : {hosts_commands(), aliases_commands(), vpc_commands(), discovery_commands()}) {
    rows.insert(rows.end(), family.begin(), family.end());
  }
  return rows;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { open_db(); }

  // In the test's own folder unless another is given.
  void open_db(const MainDbHooks& hooks = {}, const std::filesystem::path& folder = {}) {
    auto db = main_db_open(folder.empty() ? dir_.path() : folder, hooks);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    app_ = std::make_unique<FakeApp>();  // a fresh registry: the first registration of a state wins
    app_->states().manage(db_);
  }

  std::string call(const std::string& command, const std::string& body = "{}") {
    return call_command(dispatcher_, app_.get(), command, body);
  }

  // Runs SQL on the connection directly (fixtures, inspection).
  void exec(const std::string& sql) {
    auto lock = db_->db.lock();
    ASSERT_TRUE(lock.has_value());
    auto r = (*lock)->exec(sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  Dispatcher dispatcher_{directory_rows()};
  TempFolder dir_;
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<AliasDb> db_;
};

}  // namespace vornale::test
