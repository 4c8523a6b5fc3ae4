#pragma once
// The cloud drive's commands through the real dispatcher, on a real drive store in a temporary folder.
#include "commands/families.hpp"
#include "common/fake_app.hpp"
#include "db/drive_state.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornale::test {

// Waits for the answer, which may come from a worker or the runtime.
class PromiseResponder : public Responder {
 public:
  void resolve(std::string json_text) override { answer_.set_value("ok " + json_text); }
  void reject(std::string message) override { answer_.set_value("error " + message); }
  std::future<std::string> future() { return answer_.get_future(); }

 private:
  std::promise<std::string> answer_;
};

// Calls the command through the dispatcher and waits for "ok <json>" or "error <text>".
inline std::string dispatch_call(Dispatcher& dispatcher, AppHandle* app, const std::string& command, const Json& args,
                                 std::shared_ptr<ChannelTransport> channels = nullptr,
                                 std::chrono::seconds wait = std::chrono::seconds(30)) {
  auto responder = std::make_shared<PromiseResponder>();
  auto answer = responder->future();
  Invoke invoke;
  invoke.command = command;
  invoke.body = args.dump();
  invoke.window_label = "main";
  invoke.channels = std::move(channels);
  invoke.responder = responder;
  invoke.app = app;
  EXPECT_TRUE(dispatcher.dispatch(std::move(invoke)));
  if (answer.wait_for(wait) != std::future_status::ready) return "no answer";
  return answer.get();
}

// Records what the command sends on its channel.
class RecordingTransport : public ChannelTransport {
 public:
  bool deliver(std::uint32_t, std::uint64_t, std::string json_text) override {
    std::lock_guard l(m_);
    messages_.push_back(Json::parse(json_text));
    texts_.push_back(std::move(json_text));
    return true;
  }
  void end(std::uint32_t, std::uint64_t) override {}
  std::vector<Json> messages() {
    std::lock_guard l(m_);
    return messages_;
  }
  std::vector<std::string> texts() {
    std::lock_guard l(m_);
    return texts_;
  }

 private:
  std::mutex m_;
  std::vector<Json> messages_;
  std::vector<std::string> texts_;
};

struct DriveRow {
  std::string id;
  std::string name;
  std::string category = "other";
  std::string storage_path;  // empty: files/<category>/2024/01/<id>.<ext>
  std::int64_t size = 1;
  std::string created_at = "2024-01-01 00:00:00";
  std::string status = "ready";
  bool stored = true;  // whether the stored file exists on disk
};

// A folder link that points back at its own parent.
inline void add_symlink_cycle(const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_directory_symlink(".", link);
}

class DriveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    auto store = drive_store_open(dir_ / "drive");
    ASSERT_TRUE(store.ok()) << store.error();
    state_ = std::make_shared<DriveState>(std::move(*store));
    app_.states().manage(state_);
  }

  // "ok <json>" or "error <text>".
  std::string call(const std::string& command, const Json& args = Json::object()) {
    return dispatch_call(dispatcher_, target_, command, args);
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << command << ": " << answer;
    if (answer.rfind("ok ", 0) != 0) return Json();
    return Json::parse(answer.substr(3));
  }

  std::filesystem::path root() const { return dir_ / "drive"; }

  void exec(const std::string& sql) {
    auto lock = state_->store.lock();
    ASSERT_TRUE(lock.has_value());
    auto r = (*lock)->db.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::string column(const std::string& id, const std::string& name) {
    auto lock = state_->store.lock();
    auto st = (*lock)->db.prepare("SELECT " + name + " FROM drive_file WHERE id = ?1");
    EXPECT_TRUE(st.ok());
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok() || !*row) return "<no row>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }

  // Inserts the row and, when asked, its stored file holding the name as content.
  void add(DriveRow r) {
    const std::string ext = drive_file_ext(r.name);
    if (r.storage_path.empty()) {
      r.storage_path = "files/" + r.category + "/2024/01/" + r.id + (ext.empty() ? "" : "." + ext);
    }
    auto lock = state_->store.lock();
    auto st = (*lock)->db.prepare(
        "INSERT INTO drive_file(id, original_name, name, ext, category, size, storage_path, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
    ASSERT_TRUE(st.ok());
    auto run = st->bind(1, r.id).bind(2, r.name).bind(3, ext).bind(4, r.category).bind(5, r.size)
                   .bind(6, r.storage_path).bind(7, r.status).bind(8, r.created_at).run();
    ASSERT_TRUE(run.ok()) << run.error();
    if (r.stored) write_file((*lock)->root / r.storage_path, r.name);  // the current root, after a move too
  }

  Dispatcher dispatcher_{std::vector<CommandRow>(cloud_drive_commands().begin(), cloud_drive_commands().end())};
  FakeApp app_;
  AppHandle* target_ = &app_;  // the application the calls go to
  TempFolder dir_;
  std::shared_ptr<DriveState> state_;
};

}  // namespace vornale::test
