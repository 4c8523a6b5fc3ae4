// The local-file family: the page's bridge to files on this computer.
#include "commands/families.hpp"
#include "commands/local_files/local_file_staging.hpp"
#include "commands/local_files/serve_local_file.hpp"
#include "db/path_text.hpp"
#include "support/runtime.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t CLOUD_DRIVE = 7;
using S = std::string;

// Follows the operation's own prefix when an exception, not a Result failure, ended the work.
constexpr const char* WORKER_FAILED_TEXT = "background task failed";

// Runs the blocking read on a worker. A Result failure is passed on as it is, while an exception
// falls through to the general text at the end.
boost::asio::awaitable<Reply> read_local_file_entry(Args& a) {
  auto path = a.get<S>("path");
  if (!a.ok()) co_return a.failure();
  const S& p = *path;
  try {
    // The lambda refers to this coroutine's own locals, which holds because the call is awaited
    // here before the frame ends.
    auto read = co_await run_blocking([&] { return read_local_file(p); });
    if (!read) co_return read.failure();
    co_return ordered_reply(*read);
  } catch (...) {
  }
  // Reached only after an exception, since both outcomes inside the try return.
  co_return fail(std::string("读取文件失败: ") + WORKER_FAILED_TEXT);
}

boost::asio::awaitable<Reply> stage_local_upload_entry(Args& a) {
  auto name = a.get<S>("name");
  auto data = a.get<S>("dataB64");
  auto staged = a.state<StagedUploads>("uploads");
  if (!a.ok()) co_return a.failure();
  StagedUploads& uploads = *staged;
  const S& n = *name;
  const S& d = *data;
  try {
    auto target = co_await run_blocking([&] {
      // staging_folder() is called inside the lambda because it touches the file system and can
      // throw when there is no usable temporary folder.
      return stage_local_upload(uploads, staging_folder(), n, d);
    });
    if (!target) co_return target.failure();
    co_return Json(path_text(*target));
  } catch (...) {
  }
  co_return fail(std::string("创建暂存目录失败: ") + WORKER_FAILED_TEXT);
}

// Once the arguments are read the answer is null in every case, so the page can't tell a deleted
// file from an unknown path.
boost::asio::awaitable<Reply> remove_staged_upload_entry(Args& a) {
  auto path = a.get<S>("path");
  auto staged = a.state<StagedUploads>("uploads");
  if (!a.ok()) co_return a.failure();
  StagedUploads& uploads = *staged;
  const S& p = *path;
  try {
    co_await run_blocking([&] { remove_staged_upload(uploads, p); });
  } catch (...) {
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<Reply> serve_local_file_entry(Args& a) {
  auto path = a.get<S>("absPath");
  auto name = a.get<S>("serveName");
  auto host = a.get<S>("hostIp");
  auto registry = a.state<ServedFileRegistry>("registry");
  if (!a.ok()) co_return a.failure();
  // The parameters are taken by value, so `op` owns copies of the three texts.
  auto op = serve_local_file(*registry, *path, *name, *host);
  auto served = co_await std::move(op);
  if (!served) co_return served.failure();
  co_return ordered_reply(*served);
}

// Plain and synchronous: it only changes the registry, so it needs no worker and no co_await. An
// unknown token also answers null.
Reply stop_serving_local_file_entry(Args& a) {
  auto token = a.get<S>("token");
  auto registry = a.state<ServedFileRegistry>("registry");
  if (!a.ok()) return a.failure();
  stop_serving_local_file(*registry, *token);
  return Json(nullptr);
}

// The stop entry returns a Reply directly and therefore needs sync_command; the others are
// coroutines.
constexpr std::array ROWS = {
    async_command("read_local_file", CLOUD_DRIVE, read_local_file_entry),
    async_command("stage_local_upload", CLOUD_DRIVE, stage_local_upload_entry),
    async_command("remove_staged_upload", CLOUD_DRIVE, remove_staged_upload_entry),
    async_command("serve_local_file", CLOUD_DRIVE, serve_local_file_entry),
    sync_command("stop_serving_local_file", CLOUD_DRIVE, stop_serving_local_file_entry),
};

}  // namespace

std::span<const CommandRow> local_files_commands() { return ROWS; }

}  // namespace vornale
