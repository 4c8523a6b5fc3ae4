// The console's command table and the commands the interface calls must be the same set: every row is one of
// them with the right owning subsystem and mode, and every one of them has exactly one row. This list is the
// contract.
#include "dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vornale {
namespace {

// One expected row of the table. name is the full command name as the interface sends it, and
// subsystem is the number of the owning subsystem. That number cannot be read off the name's
// prefix: read_local_file belongs to 7 beside the drive_ commands, and task_history_get to 8
// beside the rpa_ ones.
struct Golden {
  const char* name;
  int subsystem;
  // Decides which of a row's two handler pointers has to be set, so changing a command from SYNC
  // to ASYNC means changing both its registration and its entry here.
  Mode mode;
};

// Kept in name order so that a missing or doubled entry is easy to spot; the tests scan the whole
// array and do not rely on the order. Adding, removing or renaming a command means editing this
// list and the table together, and a change in the number of entries or in their modes also moves
// the totals in the next test.
const Golden COMMANDS[] = {
    {"auth_forgot", 11, Mode::ASYNC},
    {"auth_login", 11, Mode::ASYNC},
    {"auth_logout", 11, Mode::ASYNC},
    {"auth_register", 11, Mode::ASYNC},
    {"auth_send_code", 11, Mode::ASYNC},
    {"backup_cancel_transfer", 6, Mode::SYNC},
    {"backup_clear_transfer", 6, Mode::SYNC},
    {"backup_download", 6, Mode::ASYNC},
    {"backup_import_stream", 6, Mode::ASYNC},
    {"backup_inspect_dir", 6, Mode::SYNC},
    {"backup_remove_partial", 6, Mode::SYNC},
    {"backup_reveal_file", 6, Mode::SYNC},
    {"batch_save_vpc", 6, Mode::SYNC},
    {"calc_host_ports", 6, Mode::SYNC},
    {"cloud_member_request", 11, Mode::ASYNC},
    {"delete_device_alias", 6, Mode::SYNC},
    {"delete_device_remark", 6, Mode::SYNC},
    {"delete_host", 6, Mode::SYNC},
    {"delete_vpc", 6, Mode::SYNC},
    {"delete_vpc_group", 6, Mode::SYNC},
    {"drive_cancel_push_task", 7, Mode::SYNC},
    {"drive_category_stats", 7, Mode::SYNC},
    {"drive_delete_files", 7, Mode::ASYNC},
    {"drive_export_files", 7, Mode::ASYNC},
    {"drive_get_config", 7, Mode::SYNC},
    {"drive_get_file", 7, Mode::SYNC},
    {"drive_get_push_task", 7, Mode::SYNC},
    {"drive_list_files", 7, Mode::SYNC},
    {"drive_list_push_tasks", 7, Mode::SYNC},
    {"drive_open_file", 7, Mode::SYNC},
    {"drive_push_files", 7, Mode::ASYNC},
    {"drive_rename_file", 7, Mode::SYNC},
    {"drive_rescan", 7, Mode::ASYNC},
    {"drive_reveal_file", 7, Mode::SYNC},
    {"drive_runtime_status", 7, Mode::SYNC},
    {"drive_set_category", 7, Mode::SYNC},
    {"drive_set_storage_root", 7, Mode::ASYNC},
    {"drive_upload_files", 7, Mode::ASYNC},
    {"gesture_run_dismiss", 9, Mode::SYNC},
    {"gesture_run_history", 9, Mode::SYNC},
    {"gesture_run_pause", 9, Mode::SYNC},
    {"gesture_run_remove", 9, Mode::SYNC},
    {"gesture_run_start", 9, Mode::SYNC},
    {"gesture_run_status", 9, Mode::SYNC},
    {"gesture_run_stop", 9, Mode::SYNC},
    {"gesture_run_supply", 9, Mode::SYNC},
    {"ime_clear", 5, Mode::ASYNC},
    {"ime_deploy", 5, Mode::ASYNC},
    {"ime_release_session", 5, Mode::ASYNC},
    {"ime_restore", 5, Mode::ASYNC},
    {"ime_send_key", 5, Mode::ASYNC},
    {"ime_send_text", 5, Mode::ASYNC},
    {"ime_send_text_many", 5, Mode::ASYNC},
    {"ime_status", 5, Mode::ASYNC},
    {"instance_upload_endpoint", 11, Mode::SYNC},
    {"list_android_mirrors", 6, Mode::ASYNC},
    {"list_device_aliases", 6, Mode::SYNC},
    {"list_device_remarks", 6, Mode::SYNC},
    {"list_hosts", 6, Mode::SYNC},
    {"list_slot_states", 6, Mode::SYNC},
    {"list_vpc", 6, Mode::SYNC},
    {"list_vpc_groups", 6, Mode::SYNC},
    {"local_network", 6, Mode::SYNC},
    {"map_bases", 11, Mode::SYNC},
    {"model_display_get", 6, Mode::ASYNC},
    {"model_pack_import", 6, Mode::ASYNC},
    {"profile_bucket_stats", 10, Mode::SYNC},
    {"profile_delete", 10, Mode::SYNC},
    {"profile_export", 10, Mode::SYNC},
    {"profile_get", 10, Mode::SYNC},
    {"profile_get_config", 10, Mode::SYNC},
    {"profile_import", 10, Mode::SYNC},
    {"profile_list", 10, Mode::SYNC},
    {"profile_probe", 10, Mode::SYNC},
    {"profile_recount", 10, Mode::SYNC},
    {"profile_refresh_meta", 10, Mode::SYNC},
    {"profile_set_storage_root", 10, Mode::SYNC},
    {"profile_update_meta", 10, Mode::SYNC},
    {"profile_upsert_v2", 10, Mode::SYNC},
    {"profile_usage_append", 10, Mode::ASYNC},
    {"profile_usage_list", 10, Mode::SYNC},
    {"proxy_http", 11, Mode::ASYNC},
    {"proxy_sse", 11, Mode::ASYNC},
    {"qlm_account_clear", 11, Mode::SYNC},
    {"qlm_account_get", 11, Mode::ASYNC},
    {"qlm_account_login", 11, Mode::ASYNC},
    {"qlm_account_relogin", 11, Mode::ASYNC},
    {"qlm_account_score", 11, Mode::ASYNC},
    {"qlm_order_create", 11, Mode::ASYNC},
    {"qlm_order_query", 11, Mode::ASYNC},
    {"qlm_packages", 11, Mode::ASYNC},
    {"qlm_seats_refresh", 11, Mode::ASYNC},
    {"qlm_send_vcode", 11, Mode::ASYNC},
    {"read_local_file", 7, Mode::ASYNC},
    {"remove_staged_upload", 7, Mode::ASYNC},
    {"rpa_ai_config_get", 8, Mode::ASYNC},
    {"rpa_ai_config_set", 8, Mode::ASYNC},
    {"rpa_ai_sk_get", 8, Mode::ASYNC},
    {"rpa_app_alias_list", 8, Mode::SYNC},
    {"rpa_app_alias_upsert", 8, Mode::SYNC},
    {"rpa_cleanup", 8, Mode::SYNC},
    {"rpa_gesture_create", 8, Mode::SYNC},
    {"rpa_gesture_delete", 8, Mode::SYNC},
    {"rpa_gesture_list", 8, Mode::SYNC},
    {"rpa_gesture_mark_used", 8, Mode::SYNC},
    {"rpa_gesture_rename", 8, Mode::SYNC},
    {"rpa_group_create", 8, Mode::SYNC},
    {"rpa_group_delete", 8, Mode::SYNC},
    {"rpa_group_list", 8, Mode::SYNC},
    {"rpa_run_detail", 8, Mode::SYNC},
    {"rpa_run_finish", 8, Mode::SYNC},
    {"rpa_run_list", 8, Mode::SYNC},
    {"rpa_run_machine_finish", 8, Mode::SYNC},
    {"rpa_run_start", 8, Mode::SYNC},
    {"rpa_selector_memory_hit", 8, Mode::SYNC},
    {"rpa_selector_memory_list", 8, Mode::SYNC},
    {"rpa_selector_memory_upsert", 8, Mode::SYNC},
    {"rpa_setting_get", 8, Mode::SYNC},
    {"rpa_setting_set", 8, Mode::SYNC},
    {"rpa_step_log_append", 8, Mode::SYNC},
    {"rpa_step_logs", 8, Mode::SYNC},
    {"rpa_task_create", 8, Mode::SYNC},
    {"rpa_task_delete", 8, Mode::SYNC},
    {"rpa_task_get", 8, Mode::SYNC},
    {"rpa_task_list", 8, Mode::SYNC},
    {"rpa_task_mark_fired", 8, Mode::SYNC},
    {"rpa_task_set_enabled", 8, Mode::SYNC},
    {"rpa_task_update", 8, Mode::SYNC},
    {"rpa_workflow_create", 8, Mode::SYNC},
    {"rpa_workflow_delete", 8, Mode::SYNC},
    {"rpa_workflow_get", 8, Mode::SYNC},
    {"rpa_workflow_get_dsl", 8, Mode::SYNC},
    {"rpa_workflow_list", 8, Mode::SYNC},
    {"rpa_workflow_publish_version", 8, Mode::SYNC},
    {"rpa_workflow_save_dsl", 8, Mode::SYNC},
    {"rpa_workflow_update", 8, Mode::SYNC},
    {"rpa_workflow_versions", 8, Mode::SYNC},
    {"save_vpc", 6, Mode::SYNC},
    {"save_vpc_group", 6, Mode::SYNC},
    {"scan_hosts", 6, Mode::ASYNC},
    {"serve_local_file", 7, Mode::ASYNC},
    {"set_device_alias", 6, Mode::SYNC},
    {"set_device_remark", 6, Mode::SYNC},
    {"set_slot_use_ip", 6, Mode::SYNC},
    {"stage_local_upload", 7, Mode::ASYNC},
    {"stop_serving_local_file", 7, Mode::SYNC},
    {"stream_adb_warm", 4, Mode::ASYNC},
    {"stream_close", 4, Mode::ASYNC},
    {"stream_relay_start", 4, Mode::ASYNC},
    {"stream_sessions", 4, Mode::ASYNC},
    {"stream_trace_mark", 4, Mode::SYNC},
    {"stream_window_chrome", 4, Mode::SYNC},
    {"stream_window_hide_traffic_lights", 4, Mode::SYNC},
    {"task_history_get", 8, Mode::SYNC},
    {"task_history_list", 8, Mode::SYNC},
    {"task_history_mark_read", 8, Mode::SYNC},
    {"task_history_save", 8, Mode::SYNC},
    {"updater_busy_state", 1, Mode::SYNC},
    {"updater_changelog", 1, Mode::ASYNC},
    {"updater_check", 1, Mode::ASYNC},
    {"updater_download_and_install", 1, Mode::ASYNC},
    {"updater_restart", 1, Mode::SYNC},
    {"updater_set_channel", 1, Mode::SYNC},
    {"updater_set_skipped", 1, Mode::SYNC},
    {"updater_state", 1, Mode::SYNC},
    {"upsert_host", 6, Mode::SYNC},
};

// Guards the list itself, without looking at the dispatcher. The other two tests only compare
// table and list, so a command dropped from both at once would pass them; the fixed totals make
// such a change show up here.
TEST(CommandTable, GoldenListHasTheAgreedShape) {
  std::set<std::string> names;
  int sync = 0;
  for (const auto& g : COMMANDS) {
    // The set collapses repeated names, so an entry whose name was overwritten by a copy of
    // another leaves 165 names and fails the size check.
    names.insert(g.name);
    // The comparison adds 1 for a SYNC entry and 0 otherwise.
    sync += g.mode == Mode::SYNC;
  }
  EXPECT_EQ(names.size(), 166u);
  // The remaining 166 - 114 = 52 entries are ASYNC. Switching one command's mode in the list
  // shifts this figure by one even though the number of names stays the same.
  EXPECT_EQ(sync, 114);
}

// Goes from the table to the list, which catches rows the interface does not know. Rows the table
// lacks cannot show up in this direction; the next test looks for those.
TEST(CommandTable, EveryRowMatchesItsGoldenEntryAndNamesAreUnique) {
  std::set<std::string_view> seen;
  for (const CommandRow& row : console_dispatcher().rows()) {
    SCOPED_TRACE(std::string(row.name));
    // insert() reports false in second when the name is already in the set, so the second row of a
    // pair is the one reported, with its name supplied by the trace above.
    EXPECT_TRUE(seen.insert(row.name).second) << "duplicate row";
    // Stays null when no entry has the row's name, which is how an unknown command is told apart
    // from one with wrong values.
    const Golden* g = nullptr;
    for (const auto& c : COMMANDS) {
      if (row.name == c.name) g = &c;
    }
    // Has to be an ASSERT, because the lines below dereference g. It ends the whole test at the
    // first unknown row, so later rows go unchecked until that one is settled.
    ASSERT_NE(g, nullptr) << "not a command of the interface";
    EXPECT_EQ(row.subsystem, g->subsystem);
    EXPECT_EQ(row.mode, g->mode);
    // Comparing two booleans checks both directions: a SYNC row without a sync handler fails, and
    // so does an ASYNC row that carries one. With the next line, a SYNC row must have sync set and
    // async null, and an ASYNC row the reverse.
    EXPECT_EQ(row.mode == Mode::SYNC, row.sync != nullptr);
    EXPECT_EQ(row.mode == Mode::ASYNC, row.async != nullptr);
    // Compares addresses, not contents: find() has to return a pointer into the same storage that
    // rows() walks. It also catches two rows sharing a name, since one lookup cannot return both
    // addresses.
    EXPECT_EQ(console_dispatcher().find(row.name), &row);
  }
}

// Goes from the list to the table, so a command that was never registered ends with rows at 0 and
// fails under its own name.
TEST(CommandTable, EveryCommandOfTheInterfaceHasExactlyOneRow) {
  for (const auto& g : COMMANDS) {
    SCOPED_TRACE(g.name);
    int rows = 0;
    for (const CommandRow& row : console_dispatcher().rows()) {
      // The scan goes on after a match instead of stopping, because a second row must raise the
      // count to 2. Subsystem and mode are checked on each match, so a duplicate with different
      // values is reported for those as well.
      if (row.name != g.name) continue;
      ++rows;
      EXPECT_EQ(row.subsystem, g.subsystem);
      EXPECT_EQ(row.mode, g.mode);
    }
    EXPECT_EQ(rows, 1);
  }
}

}  // namespace
}  // namespace vornale
