#pragma once
// The schema batches of the main database, in the order start-up runs them. Each creates only what is
// missing, so an existing file keeps its rows.
namespace vornale::main_schema {

extern const char* const FIRST_BATCH;         // WAL, device_aliases, device_remarks
extern const char* const PROXY_BATCH;         // qz_vpc, device_slot_state, qz_vpc_group
extern const char* const PROXY_USER_INDEX;    // idx_qz_vpc_user_id
extern const char* const CLOUD_HOSTS;         // cloud_hosts (device_id comes from its column migration)
extern const char* const AUTOMATION_BATCH;    // rpa_* tables of the automation store
extern const char* const TASK_HISTORY_BATCH;  // task_history_* and its version row
extern const char* const GESTURE_RUN_BATCH;   // rpa_gesture_run and its devices
extern const char* const GESTURE_RUN_CLOSE;   // closes the runs the previous process left open
extern const char* const ACCOUNT_BATCH;       // qlm_account, auth_session
extern const char* const UPDATER_SETTING;
extern const char* const MODEL_DISPLAY;

// Later columns of the proxy tables: table, column, the statement that adds it.
struct ColumnMigration {
  const char* table;
  const char* column;
  const char* sql;
};
extern const ColumnMigration PROXY_COLUMN_MIGRATIONS[5];
extern const ColumnMigration CLOUD_HOSTS_DEVICE_ID;

}  // namespace vornale::main_schema
