#pragma once
// Every command family's rows. Each family lives in commands/<family> and adds one line here and one in
// command_table.cpp.
#include "dispatch/command.hpp"

#include <span>

namespace vornale {

// Example: std::span<const CommandRow> updater_commands();
std::span<const CommandRow> cloud_drive_commands();
std::span<const CommandRow> rpa_commands();
std::span<const CommandRow> real_profile_commands();
std::span<const CommandRow> auth_commands();
std::span<const CommandRow> http_proxy_commands();
std::span<const CommandRow> hosts_commands();
std::span<const CommandRow> aliases_commands();
std::span<const CommandRow> vpc_commands();
std::span<const CommandRow> discovery_commands();
std::span<const CommandRow> mirrors_commands();
std::span<const CommandRow> stream_commands();
std::span<const CommandRow> ime_commands();
std::span<const CommandRow> local_files_commands();
std::span<const CommandRow> gesture_commands();
std::span<const CommandRow> cloud_backup_commands();
std::span<const CommandRow> model_display_commands();
std::span<const CommandRow> updater_commands();
std::span<const CommandRow> qlm_renew_commands();

}  // namespace vornale
