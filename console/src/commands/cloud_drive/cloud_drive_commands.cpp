// The cloud drive's command entries: each reads its arguments and states, then calls its handler. The drive's
// synchronous commands run on a worker: one may wait for the store mutex while a rescan holds it.
#include "commands/cloud_drive/drive_catalogue.hpp"
#include "commands/cloud_drive/drive_desktop_actions.hpp"
#include "commands/cloud_drive/drive_file_edit.hpp"
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/drive_rescan.hpp"
#include "commands/cloud_drive/drive_root_move.hpp"
#include "commands/cloud_drive/drive_status.hpp"
#include "commands/cloud_drive/drive_trash_export.hpp"
#include "commands/cloud_drive/push_request.hpp"
#include "commands/cloud_drive/push_runner.hpp"
#include "commands/cloud_drive/push_tasks.hpp"
#include "commands/families.hpp"
#include "commands/replies.hpp"
#include "support/runtime.hpp"

#include <array>
#include <exception>
#include <stdexcept>

namespace vornale {

namespace {

// Every row of ROWS carries this value.
constexpr std::uint8_t CLOUD_DRIVE = 7;
using S = std::string;
using I = std::int64_t;

// Reads DriveInitStatus instead of DriveState, so it does not depend on the drive state being
// registered.
Reply drive_runtime_status_entry(Args& a) {
  auto st = a.state<DriveInitStatus>("state");
  // The entries read all their arguments first and test a.ok() once. Nothing obtained from `a` may
  // be dereferenced before that test.
  if (!a.ok()) return a.failure();
  return drive_runtime_status(*st);
}

Reply drive_get_config_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  if (!a.ok()) return a.failure();
  return drive_get_config(*st);
}

Reply drive_list_files_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto category = a.get_optional<S>("category");
  auto keyword = a.get_optional<S>("keyword");
  auto sort = a.get_optional<S>("sort");
  auto page = a.get_optional<I>("page");
  auto page_size = a.get_optional<I>("pageSize");
  if (!a.ok()) return a.failure();
  // The query is filled by position, so the order here has to follow the members of
  // DriveListQuery: category, keyword and sort, then the two numbers. Swapping two of the same
  // type would still compile.
  return drive_list_files(*st, DriveListQuery{*category, *keyword, *sort, *page, *page_size});
}

Reply drive_category_stats_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  if (!a.ok()) return a.failure();
  return drive_category_stats(*st);
}

Reply drive_get_file_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return drive_get_file(*st, *id);
}

Reply drive_rename_file_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  // The argument is called "newName" on the caller's side; the key strings are the command's
  // interface and are independent of the local names.
  auto name = a.get<S>("newName");
  if (!a.ok()) return a.failure();
  return null_answer(drive_rename_file(*st, *id, *name));
}

Reply drive_set_category_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  auto category = a.get<S>("category");
  if (!a.ok()) return a.failure();
  return null_answer(drive_set_category(*st, *id, *category));
}

Reply drive_open_file_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return null_answer(drive_open_file(*st, *id));
}

Reply drive_reveal_file_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return null_answer(drive_reveal_file(*st, *id));
}

// The registered drive state for work that runs as a task: without it the task ends abnormally.
std::shared_ptr<DriveState> drive_state_for_task(AppHandle* app) {
  // A null app and an unregistered state both end in the exception below. The returned shared_ptr
  // lasts until the end of the full expression that dereferences it, so the state stays alive
  // throughout the handler call in the task lambdas.
  std::shared_ptr<DriveState> state = app ? app->states().try_get<DriveState>() : nullptr;
  if (!state) throw std::runtime_error("state `DriveState` is not managed");
  return state;
}

// Rethrowing is the way to look inside an exception_ptr: anything derived from std::exception
// gives its what(), anything else the fixed text.
std::string crash_description(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// DriveState is looked up inside the task and not among the arguments, so a missing state is
// reported with the crash text in front and not as an argument failure. The export, rescan and
// root move entries work the same way.
boost::asio::awaitable<Reply> drive_delete_files_entry(Args& a) {
  auto ids = a.get<std::vector<S>>("ids");
  if (!a.ok()) co_return a.failure();
  AppHandle* app = a.app();
  const std::vector<S>& list = *ids;
  std::exception_ptr crashed;
  try {
    // The lambda borrows `app` and `list` by reference. This holds because the coroutine stays
    // suspended, with its locals alive, until the work has finished.
    auto counted = co_await run_blocking([&]() -> Result<I> { return drive_delete_files(*drive_state_for_task(app), list); });
    // Two kinds of failure leave by different routes: one returned by the handler is passed on
    // unchanged, while an exception is stored and gets the prefix after the try block.
    if (!counted) co_return counted.failure();
    co_return Json(*counted);
  } catch (...) {
    crashed = std::current_exception();
  }
  co_return fail(DRIVE_DELETE_TASK_CRASHED_TEXT + crash_description(crashed));
}

boost::asio::awaitable<Reply> drive_export_files_entry(Args& a) {
  auto ids = a.get<std::vector<S>>("ids");
  auto dest = a.get<S>("destDir");
  if (!a.ok()) co_return a.failure();
  AppHandle* app = a.app();
  const std::vector<S>& list = *ids;
  const S& dir = *dest;
  std::exception_ptr crashed;
  try {
    auto names = co_await run_blocking(
        [&]() -> Result<std::vector<S>> { return drive_export_files(*drive_state_for_task(app), list, dir); });
    if (!names) co_return names.failure();
    // The reply is a JSON array of the strings the handler returned, in the same order.
    co_return Json(*names);
  } catch (...) {
    crashed = std::current_exception();
  }
  co_return fail(DRIVE_EXPORT_TASK_CRASHED_TEXT + crash_description(crashed));
}

boost::asio::awaitable<Reply> drive_upload_files_entry(Args& a) {
  // Here the state is read with the arguments, so a.ok() covers it before any work starts.
  auto st = a.state<DriveState>("state");
  auto paths = a.get<std::vector<S>>("paths");
  auto channel = a.channel("onEvent");
  if (!a.ok()) co_return a.failure();
  DriveState& state = *st;
  const std::vector<S>& list = *paths;
  // A plain pointer is enough, since `channel` stays in this frame until the awaited upload has
  // returned.
  Channel* events = channel.get();
  auto outcomes = co_await run_blocking([&] { return drive_upload_files(state, list, events, volume_free_bytes); });
  if (!outcomes) co_return outcomes.failure();
  // One element per outcome, in the order the upload returned them; the ordered JSON type also
  // keeps the keys in the order they were inserted.
  OrderedJson reply = OrderedJson::array();
  for (const auto& o : *outcomes) reply.push_back(upload_outcome_json(o));
  co_return ordered_reply(reply);
}

boost::asio::awaitable<Reply> drive_rescan_entry(Args& a) {
  auto channel = a.channel("onEvent");
  if (!a.ok()) co_return a.failure();
  AppHandle* app = a.app();
  Channel* events = channel.get();
  std::exception_ptr crashed;
  try {
    auto counts = co_await run_blocking(
        [&]() -> Result<RescanCounts> { return drive_rescan(*drive_state_for_task(app), events); });
    if (!counts) co_return counts.failure();
    // The counts serve only to tell success from failure; the caller gets null.
    co_return Json(nullptr);
  } catch (...) {
    crashed = std::current_exception();
  }
  co_return fail(DRIVE_RESCAN_TASK_CRASHED_TEXT + crash_description(crashed));
}

// Needs two states: the AliasDb comes with the arguments, the DriveState is fetched inside the
// task.
boost::asio::awaitable<Reply> drive_set_storage_root_entry(Args& a) {
  auto main_db = a.state<AliasDb>("db");
  auto root = a.get<S>("root");
  if (!a.ok()) co_return a.failure();
  AppHandle* app = a.app();
  AliasDb& db = *main_db;
  const S& to = *root;
  std::exception_ptr crashed;
  try {
    auto moved = co_await run_blocking([&]() -> Result<void> {
      // The callback lets the move grant asset access to a directory without knowing the app. It
      // captures the pointer by value, so it does not refer to this frame.
      return drive_set_storage_root(*drive_state_for_task(app), db, to,
                                    [app](const std::filesystem::path& dir) { return app->allow_asset_directory(dir); });
    });
    // null_answer takes the result whole, so there is no separate failure branch as in the entries
    // above.
    co_return null_answer(moved);
  } catch (...) {
    crashed = std::current_exception();
  }
  co_return fail(DRIVE_ROOT_MOVE_CRASHED_TEXT + crash_description(crashed));
}

Reply drive_list_push_tasks_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto page = a.get_optional<I>("page");
  auto page_size = a.get_optional<I>("pageSize");
  if (!a.ok()) return a.failure();
  return ordered_answer(drive_list_push_tasks(*st, *page, *page_size));
}

Reply drive_get_push_task_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return ordered_answer(drive_get_push_task(*st, *id));
}

Reply drive_cancel_push_task_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return null_answer(drive_cancel_push_task(*st, *id));
}

// Replies with the task id as soon as the task exists. The push itself runs on as a separate
// coroutine, so a successful reply says nothing about whether the files arrived.
boost::asio::awaitable<Reply> drive_push_files_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  auto file_ids = a.get<std::vector<S>>("fileIds");
  auto devices = a.get<std::vector<PushDevice>>("devices");
  auto mode = a.get<S>("mode");
  auto target_dir = a.get_optional<S>("targetDir");
  auto channel = a.channel("onEvent");
  if (!a.ok()) co_return a.failure();
  // Shared ownership is needed here, because the spawned runner can outlive this coroutine.
  std::shared_ptr<DriveState> state = st;
  // Filled by position: file ids, devices, mode, target directory. The arguments are moved from
  // and must not be read again below.
  const PushRequest request{std::move(*file_ids), std::move(*devices), std::move(*mode), std::move(*target_dir)};
  // The client comes first: once the rows are written, nothing may fail before the runner has them.
  http::ClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(5);
  // 600 seconds allow ten minutes, against five seconds for connecting.
  settings.timeout = std::chrono::seconds(600);
  auto client = http::Client::create(settings);
  if (!client) co_return fail("初始化推送 HTTP 客户端失败: " + client.error());
  auto create = [&state, &request] { return create_push_task(*state, request); };
  // The creation is awaited, so the references to `state` and `request` inside `create` stay valid
  // while it runs.
  auto created = co_await run_blocking(create);
  if (!created) co_return created.failure();
  // The context gets its own shared pointer to the state, the channel and the client, since this
  // frame may be gone while the push is running. The id is copied because the reply needs it too.
  PushContext context{state, created->id, channel, std::move(*client), push_timing()};
  // Only `items` is moved out of `created`; its id is still read in the reply.
  Runtime::global().spawn(run_push_task(std::move(context), std::move(created->items)));
  co_return Json(created->id);
}

// The wrapper decides where an entry runs. Handlers that may block use worker_sync_command; the
// async ones move their blocking work to run_blocking themselves; the status entry alone is a
// plain sync_command. An entry function becomes a command of this family only through its row
// here.
constexpr std::array ROWS = {
    sync_command("drive_runtime_status", CLOUD_DRIVE, drive_runtime_status_entry),
    worker_sync_command("drive_get_config", CLOUD_DRIVE, drive_get_config_entry),
    worker_sync_command("drive_list_files", CLOUD_DRIVE, drive_list_files_entry),
    worker_sync_command("drive_category_stats", CLOUD_DRIVE, drive_category_stats_entry),
    worker_sync_command("drive_get_file", CLOUD_DRIVE, drive_get_file_entry),
    worker_sync_command("drive_rename_file", CLOUD_DRIVE, drive_rename_file_entry),
    worker_sync_command("drive_set_category", CLOUD_DRIVE, drive_set_category_entry),
    worker_sync_command("drive_open_file", CLOUD_DRIVE, drive_open_file_entry),
    worker_sync_command("drive_reveal_file", CLOUD_DRIVE, drive_reveal_file_entry),
    async_command("drive_delete_files", CLOUD_DRIVE, drive_delete_files_entry),
    async_command("drive_export_files", CLOUD_DRIVE, drive_export_files_entry),
    async_command("drive_upload_files", CLOUD_DRIVE, drive_upload_files_entry),
    async_command("drive_rescan", CLOUD_DRIVE, drive_rescan_entry),
    async_command("drive_set_storage_root", CLOUD_DRIVE, drive_set_storage_root_entry),
    worker_sync_command("drive_list_push_tasks", CLOUD_DRIVE, drive_list_push_tasks_entry),
    worker_sync_command("drive_get_push_task", CLOUD_DRIVE, drive_get_push_task_entry),
    worker_sync_command("drive_cancel_push_task", CLOUD_DRIVE, drive_cancel_push_task_entry),
    async_command("drive_push_files", CLOUD_DRIVE, drive_push_files_entry),
};

}  // namespace

// The span refers to the static table, so it stays valid for the whole run of the program.
std::span<const CommandRow> cloud_drive_commands() { return ROWS; }

}  // namespace vornale
