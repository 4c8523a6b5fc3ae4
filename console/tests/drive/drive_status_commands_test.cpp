/*
 * Sends drive_runtime_status and drive_get_config through a dispatcher built from the real command
 * table and compares the answers. The app starts with no managed state, so a test adds what it
 * needs and can first check the error given without it. State objects are shared between test and
 * app: a change to the init record or the store's root shows in the next call. Breaking a lock
 * comes last in both tests, because the state cannot be read after it.
 */
#include "commands/families.hpp"
#include "db/drive_state.hpp"
#include "db/temp_folder.hpp"
#include "dispatch/dispatcher.hpp"
#include "common/fake_app.hpp"
#include "drive_fixture.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class DriveStatusCommands : public ::testing::Test {
 protected:
  // Gives the answer as "ok" plus JSON or "error" plus text. A command that does not answer within
  // 30 seconds yields "no answer", so the comparison fails instead of the wait going on.
  std::string call(const std::string& command) {
    auto recorder = std::make_shared<test::PromiseResponder>();
    auto answer = recorder->future();
    Invoke invoke;
    invoke.command = command;
    invoke.body = "{}";
    invoke.window_label = "main";
    invoke.responder = recorder;
    invoke.app = &app_;
    EXPECT_TRUE(dispatcher_.dispatch(std::move(invoke)));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return answer.get();
  }
  // A DriveInitStatus must be managed before this is called, as the lookup result is used
  // unchecked. Both fields change under one lock.
  void set_status(const char* status, std::optional<std::string> error) {
    auto lock = app_.states().try_get<DriveInitStatus>()->record.lock();
    (*lock)->status = status;
    (*lock)->error = std::move(error);
  }

  Dispatcher dispatcher_{std::vector<CommandRow>(cloud_drive_commands().begin(), cloud_drive_commands().end())};
  test::FakeApp app_;
  test::TempFolder dir_;
};

TEST_F(DriveStatusCommands, RuntimeStatusFollowsStorageInitialisation) {
  app_.states().manage(std::make_shared<DriveInitStatus>());
  EXPECT_EQ(call("drive_runtime_status"), R"(ok {"error":null,"status":"initializing"})");
  set_status("ready", std::nullopt);
  EXPECT_EQ(call("drive_runtime_status"), R"(ok {"error":null,"status":"ready"})");
  set_status("failed", "Not a directory");
  EXPECT_EQ(call("drive_runtime_status"), R"(ok {"error":"Not a directory","status":"failed"})");
  app_.states().try_get<DriveInitStatus>()->record.mark_broken();
  EXPECT_EQ(call("drive_runtime_status"), "error 云盘初始化状态不可读取");
}

TEST_F(DriveStatusCommands, DriveCommandsNeedTheDriveState) {
  EXPECT_EQ(call("drive_get_config"), "error " + state_not_managed_text("drive_get_config", "state"));
  EXPECT_EQ(call("drive_runtime_status"), "error " + state_not_managed_text("drive_runtime_status", "state"));

  auto store = drive_store_open(dir_ / "drive");
  ASSERT_TRUE(store.ok());
  auto state = std::make_shared<DriveState>(std::move(*store));
  app_.states().manage(state);
  const std::string answer = call("drive_get_config");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  // The first three characters are the "ok " prefix; the rest is the JSON reply.
  const Json reply = Json::parse(answer.substr(3));
  EXPECT_EQ(reply["storageRoot"], (dir_ / "drive").string());
  EXPECT_GT(reply["diskFreeBytes"].get<std::uint64_t>(), 0u);

  // A root whose file system cannot be queried reports 0 free bytes; the root is shown as configured.
  (*state->store.lock())->root = dir_ / "gone/";
  const Json gone = Json::parse(call("drive_get_config").substr(3));
  EXPECT_EQ(gone["storageRoot"], (dir_ / "gone/").string());
  EXPECT_EQ(gone["diskFreeBytes"], 0);

  state->store.mark_broken();
  EXPECT_EQ(call("drive_get_config"), "error 云盘库被占用");
}

}  // namespace
}  // namespace vornale
