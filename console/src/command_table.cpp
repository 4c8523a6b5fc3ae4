/*
 * Joins the command rows of the listed families into one vector, in list order, and builds a
 * single dispatcher from it. The dispatcher is created on the first call and reused by later ones,
 * so each invocation is routed through the same table.
 */
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"

namespace vornale {

namespace {

std::vector<CommandRow> console_command_rows() {
  std::vector<CommandRow> rows;
  const std::span<const CommandRow> families[] = {
      std::span<const CommandRow>(),  // families append themselves below this line
      cloud_drive_commands(),
      rpa_commands(),
      real_profile_commands(),
      auth_commands(),
      http_proxy_commands(),
      hosts_commands(),
      aliases_commands(),
      vpc_commands(),
      discovery_commands(),
      mirrors_commands(),
      stream_commands(),
      ime_commands(),
      local_files_commands(),
      gesture_commands(),
      cloud_backup_commands(),
      model_display_commands(),
      updater_commands(),
      qlm_renew_commands(),
  };
  for (auto family : families) rows.insert(rows.end(), family.begin(), family.end());
  return rows;
}

}  // namespace

// The function-local static is built once even when several threads arrive together; the reference
// stays valid until static destruction.
const Dispatcher& console_dispatcher() {
  static const Dispatcher dispatcher(console_command_rows());
  return dispatcher;
}

bool dispatch_command(Invoke&& invoke) { return console_dispatcher().dispatch(std::move(invoke)); }

}  // namespace vornale
