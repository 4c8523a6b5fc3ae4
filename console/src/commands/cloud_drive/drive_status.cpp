/*
 * Both reports copy what they need under their lock and release it before building the JSON, so
 * making the reply does not hold up other users of the record or the store.
 */
#include "commands/cloud_drive/drive_status.hpp"

#include "db/path_text.hpp"

#include <sys/statvfs.h>

#include <cstdint>

namespace vornale {

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize bytes: 1000 units of 4096 make 4096000. Widening before the
  // multiplication keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<Json> drive_runtime_status(DriveInitStatus& status) {
  auto lock = status.record.lock();
  if (!lock) return fail(DRIVE_INIT_STATUS_UNREADABLE_TEXT);
  const DriveInitRecord copy = **lock;
  lock.reset();
  Json reply = Json::object();
  reply["status"] = copy.status;
  reply["error"] = copy.error ? Json(*copy.error) : Json(nullptr);
  return reply;
}

Result<Json> drive_get_config(DriveState& state) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  const std::filesystem::path root = (*lock)->root;
  // An unreadable volume is reported as 0.
  const std::uint64_t free_bytes = volume_free_bytes(root).value_or(0);
  lock.reset();
  Json reply = Json::object();
  reply["storageRoot"] = path_text(root);
  reply["diskFreeBytes"] = free_bytes;
  return reply;
}

}  // namespace vornale
