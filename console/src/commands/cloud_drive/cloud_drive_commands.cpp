// The cloud drive's command entries: each reads its arguments and states, then calls its handler.
#include "commands/cloud_drive/drive_status.hpp"
#include "commands/families.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t CLOUD_DRIVE = 7;

Reply drive_runtime_status_entry(Args& a) {
  auto st = a.state<DriveInitStatus>("state");
  if (!a.ok()) return a.failure();
  return drive_runtime_status(*st);
}

Reply drive_get_config_entry(Args& a) {
  auto st = a.state<DriveState>("state");
  if (!a.ok()) return a.failure();
  return drive_get_config(*st);
}

constexpr std::array ROWS = {
    sync_command("drive_runtime_status", CLOUD_DRIVE, drive_runtime_status_entry),
    sync_command("drive_get_config", CLOUD_DRIVE, drive_get_config_entry),
};

}  // namespace

std::span<const CommandRow> cloud_drive_commands() { return ROWS; }

}  // namespace vornale
