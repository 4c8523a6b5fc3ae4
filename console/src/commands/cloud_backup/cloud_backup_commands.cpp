// Command entries of backup transfers: the cancel registry, the download with its folder commands, and the
// streamed restore.
#include "commands/cloud_backup/backup_download.hpp"
#include "commands/cloud_backup/backup_folder.hpp"
#include "commands/cloud_backup/backup_import.hpp"
#include "commands/cloud_backup/transfer_registry.hpp"
#include "commands/families.hpp"
#include "commands/replies.hpp"

#include <array>

namespace vornale {

namespace {

// Passed to every row of ROWS, so the commands here share one value.
constexpr std::uint8_t BOX_DIRECTORY = 6;

// Arguments are read first and judged together by a.ok(). The values may be dereferenced only
// after that check, a pattern the other entries follow too.
Reply backup_cancel_transfer_entry(Args& a) {
  auto id = a.get<std::string>("transferId");
  auto transfers = a.state<BackupTransfers>("transfers");
  if (!a.ok()) return a.failure();
  cancel_transfer(*transfers, *id);
  // Answers null whether or not such a transfer is running.
  return Json(nullptr);
}

// Counterpart of the cancel entry: it works on the same shared registry under the same id, which
// is what ties these two commands to a running transfer.
Reply backup_clear_transfer_entry(Args& a) {
  auto id = a.get<std::string>("transferId");
  auto transfers = a.state<BackupTransfers>("transfers");
  if (!a.ok()) return a.failure();
  clear_transfer(*transfers, *id);
  return Json(nullptr);
}

Reply backup_inspect_dir_entry(Args& a) {
  auto dir = a.get<std::string>("dir");
  if (!a.ok()) return a.failure();
  // ordered_answer converts both outcomes, so a refused folder needs no branch here.
  return ordered_answer(backup_inspect_dir(*dir));
}

Reply backup_remove_partial_entry(Args& a) {
  auto dir = a.get<std::string>("dir");
  auto name = a.get<std::string>("name");
  if (!a.ok()) return a.failure();
  // A success has no value to return and is answered by null_answer; an error passes through the
  // same call.
  return null_answer(backup_remove_partial(*dir, *name));
}

Reply backup_reveal_file_entry(Args& a) {
  auto path = a.get<std::string>("path");
  if (!a.ok()) return a.failure();
  // Passes on the app handle, which backup_reveal_file accepts as null.
  return null_answer(backup_reveal_file(a.app(), *path));
}

// Gathers the arguments into a DownloadRequest that is moved into the coroutine, so the transfer
// does not refer back to the argument object.
boost::asio::awaitable<Reply> backup_download_entry(Args& a) {
  DownloadRequest r;
  auto host = a.get<std::string>("host");
  auto name = a.get<std::string>("name");
  auto dest = a.get<std::string>("destDir");
  auto id = a.get<std::string>("transferId");
  // Read before the a.ok() check, like the other arguments, so a problem with the channel is
  // covered by it.
  r.on_progress = a.channel("onProgress");
  auto transfers = a.state<BackupTransfers>("transfers");
  if (!a.ok()) co_return a.failure();
  // Moving out of the values starts only here, once all of them are known to be present.
  r.host = std::move(*host);
  r.name = std::move(*name);
  r.dest_dir = std::move(*dest);
  r.transfer_id = std::move(*id);
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = backup_download(std::move(r), std::move(transfers));
  co_return co_await std::move(op);
}

// Same steps as the download entry, with a second channel: onProgress reports uploaded bytes,
// onFrame carries the box's own frames.
boost::asio::awaitable<Reply> backup_import_stream_entry(Args& a) {
  ImportRequest r;
  auto host = a.get<std::string>("host");
  auto v2 = a.get<bool>("v2");
  auto path = a.get<std::string>("filePath");
  auto filename = a.get<std::string>("filename");
  // Decoded by JsonRead for ImportStreamOptions, so a wrongly typed option is refused before any
  // file is touched.
  auto options = a.get<ImportStreamOptions>("options");
  auto id = a.get<std::string>("transferId");
  r.on_progress = a.channel("onProgress");
  r.on_frame = a.channel("onFrame");
  auto transfers = a.state<BackupTransfers>("transfers");
  if (!a.ok()) co_return a.failure();
  r.host = std::move(*host);
  r.v2 = *v2;
  r.file_path = std::move(*path);
  r.filename = std::move(*filename);
  r.options = std::move(*options);
  r.transfer_id = std::move(*id);
  // The operation is named before it is awaited, as in the download entry, for the same compiler
  // reason.
  auto op = backup_import_stream(std::move(r), std::move(transfers));
  co_return co_await std::move(op);
}

// Ties each command name to its entry. The two transfers are coroutines and use async_command; the
// other five return their reply directly and use sync_command, so a new entry must be listed with
// the kind that matches its return type.
constexpr std::array ROWS = {
    sync_command("backup_cancel_transfer", BOX_DIRECTORY, backup_cancel_transfer_entry),
    sync_command("backup_clear_transfer", BOX_DIRECTORY, backup_clear_transfer_entry),
    sync_command("backup_inspect_dir", BOX_DIRECTORY, backup_inspect_dir_entry),
    sync_command("backup_remove_partial", BOX_DIRECTORY, backup_remove_partial_entry),
    sync_command("backup_reveal_file", BOX_DIRECTORY, backup_reveal_file_entry),
    async_command("backup_download", BOX_DIRECTORY, backup_download_entry),
    async_command("backup_import_stream", BOX_DIRECTORY, backup_import_stream_entry),
};

}  // namespace

// The span points into ROWS, which has static storage, so it stays valid after the return.
std::span<const CommandRow> cloud_backup_commands() { return ROWS; }

}  // namespace vornale
