/*
 * Holds the SQL that main_db_open runs at each start to create, extend and tidy the main database.
 * FIRST_BATCH runs on the bare connection; the rest runs in migrate_locked, under the lock of the
 * AliasDb that has taken the connection over. Tables come first, then columns that older files
 * lack, then indexes on those columns. Since the whole sequence repeats at every start, each piece
 * has to be harmless on a database that is already current. The first failing statement ends the
 * opening, so a mistake here keeps the database from opening at all.
 */
#include "db/main_db_schema.hpp"

namespace vornale::main_schema {

// SQLite cannot switch into WAL mode inside a transaction, so this batch must not be wrapped in
// one. Both tables hold one row per container_id. The updated_at default applies only when a row
// is inserted; an UPDATE has to set the time itself.
const char* const FIRST_BATCH = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS device_aliases (
  container_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_device_aliases_updated_at ON device_aliases(updated_at);
CREATE TABLE IF NOT EXISTS device_remarks (
  container_id TEXT PRIMARY KEY,
  remark TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
)sql";

// The index on group_id can be made here only if an existing qz_vpc already has that column,
// whereas user_id may be missing in older files and gets its index later. In qz_vpc_group,
// del_flag is part of the unique key: ('local', 'A', 0) and ('local', 'A', 1) can stand side by
// side, but a second row with either triple is rejected. Note that del_flag is the text '0' in
// qz_vpc and the integer 0 in qz_vpc_group. device_slot_state keeps one row for each pair of host
// and index_num.
const char* const PROXY_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS qz_vpc (
  id TEXT PRIMARY KEY,
  ip TEXT,
  port TEXT,
  username TEXT,
  password TEXT,
  exp_time TEXT,
  user_id TEXT NOT NULL DEFAULT 'local',
  group_id TEXT,
  del_flag TEXT NOT NULL DEFAULT '0',
  remarks TEXT,
  create_date TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  update_date TEXT
);
CREATE INDEX IF NOT EXISTS idx_qz_vpc_group_id ON qz_vpc(group_id);
CREATE TABLE IF NOT EXISTS device_slot_state (
  host TEXT NOT NULL,
  index_num INTEGER NOT NULL,
  container_name TEXT,
  use_ip TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  PRIMARY KEY (host, index_num)
);
CREATE TABLE IF NOT EXISTS qz_vpc_group (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'local',
  name TEXT NOT NULL,
  remarks TEXT,
  del_flag INTEGER NOT NULL DEFAULT 0,
  create_date TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  update_date TEXT,
  UNIQUE (user_id, name, del_flag)
);
)sql";

// The table and column fields decide whether the statement runs, so they must name exactly what
// the SQL adds; otherwise the ALTER would run again at the next start and fail on the duplicate
// column. SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which
// existing rows then take, so 'local' becomes the owner of older proxies. Types and defaults
// repeat those in PROXY_BATCH and should change together with them. Adding or removing an entry
// also means changing the array size here and in the header.
const ColumnMigration PROXY_COLUMN_MIGRATIONS[5] = {
    {"qz_vpc", "user_id", "ALTER TABLE qz_vpc ADD COLUMN user_id TEXT NOT NULL DEFAULT 'local'"},
    {"qz_vpc", "del_flag", "ALTER TABLE qz_vpc ADD COLUMN del_flag TEXT NOT NULL DEFAULT '0'"},
    {"qz_vpc_group", "user_id", "ALTER TABLE qz_vpc_group ADD COLUMN user_id TEXT NOT NULL DEFAULT 'local'"},
    {"qz_vpc_group", "remarks", "ALTER TABLE qz_vpc_group ADD COLUMN remarks TEXT"},
    {"qz_vpc_group", "del_flag", "ALTER TABLE qz_vpc_group ADD COLUMN del_flag INTEGER NOT NULL DEFAULT 0"},
};

// Kept out of PROXY_BATCH because CREATE INDEX fails when the column does not exist. It runs after
// the column migrations, when user_id is present in old and new files alike.
const char* const PROXY_USER_INDEX = "CREATE INDEX IF NOT EXISTS idx_qz_vpc_user_id ON qz_vpc(user_id);";

// Only id is unique, so two hosts may share a name, or an ip and port. This has to run before the
// device_id migration, which alters the table.
const char* const CLOUD_HOSTS = R"sql(
CREATE TABLE IF NOT EXISTS cloud_hosts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
)sql";

// New files take this step as well, since the CREATE statement leaves the column out. It has no
// default, so hosts stored before it was added read NULL, and code using device_id must expect
// that.
const ColumnMigration CLOUD_HOSTS_DEVICE_ID = {"cloud_hosts", "device_id",
                                               "ALTER TABLE cloud_hosts ADD COLUMN device_id TEXT"};

// Rows are linked by plain id columns without REFERENCES, so deleting a run leaves its
// rpa_run_machine and rpa_step_log rows behind unless the deleting code removes them too. The
// unique keys allow one row per version of a workflow and one per machine in a run.
// rpa_run.task_id may be NULL, so queries that join runs to tasks must allow for runs without one.
// Default times are local text such as '2024-05-01 08:00:00', which sorts in time order for the
// started_at indexes except where the local clock is set back. rpa_history_prune runs straight
// after this batch and needs it done.
const char* const AUTOMATION_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS rpa_workflow (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  vars_json TEXT NOT NULL DEFAULT '[]',
  jitter_json TEXT NOT NULL DEFAULT '{}',
  on_step_error TEXT NOT NULL DEFAULT 'retry_then_stop',
  max_retry INTEGER NOT NULL DEFAULT 2,
  current_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS rpa_workflow_version (
  id TEXT PRIMARY KEY,
  workflow_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  dsl_json TEXT NOT NULL,
  change_note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  UNIQUE (workflow_id, version)
);
CREATE TABLE IF NOT EXISTS rpa_machine_group (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  machines_json TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS rpa_task (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  workflow_version INTEGER NOT NULL,
  targets_json TEXT NOT NULL,
  schedule_json TEXT NOT NULL,
  policy_json TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  next_fire_at TEXT,
  last_fired_at TEXT,
  consecutive_fails INTEGER NOT NULL DEFAULT 0,
  disabled_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS rpa_run (
  id TEXT PRIMARY KEY,
  task_id TEXT,
  workflow_id TEXT NOT NULL,
  workflow_version INTEGER NOT NULL,
  trigger_type TEXT NOT NULL,
  status TEXT NOT NULL,
  machine_total INTEGER NOT NULL DEFAULT 0,
  machine_ok INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  finished_at TEXT,
  duration_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_rpa_run_task ON rpa_run(task_id, started_at);
CREATE INDEX IF NOT EXISTS idx_rpa_run_status ON rpa_run(status, started_at);
CREATE TABLE IF NOT EXISTS rpa_run_machine (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  machine_name TEXT NOT NULL,
  status TEXT NOT NULL,
  vars_json TEXT,
  error_summary TEXT,
  started_at TEXT,
  finished_at TEXT,
  duration_ms INTEGER,
  UNIQUE (run_id, machine_name)
);
CREATE TABLE IF NOT EXISTS rpa_step_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_machine_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  step_path TEXT NOT NULL DEFAULT '',
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 1,
  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  duration_ms INTEGER,
  matched INTEGER,
  jitter_json TEXT,
  error_code TEXT,
  error_message TEXT,
  screenshot_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_rpa_step_log_rm ON rpa_step_log(run_machine_id, seq);
CREATE INDEX IF NOT EXISTS idx_rpa_step_log_status ON rpa_step_log(status);
CREATE TABLE IF NOT EXISTS rpa_selector_memory (
  id TEXT PRIMARY KEY,
  app_pkg TEXT,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  source TEXT NOT NULL,
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_rpa_selector_memory_app ON rpa_selector_memory(app_pkg, kind);
CREATE TABLE IF NOT EXISTS rpa_gesture (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'macro',
  payload_json TEXT NOT NULL,
  source_device TEXT NOT NULL DEFAULT '',
  use_count INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS rpa_app_alias (
  id TEXT PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE,
  pkg TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS rpa_setting (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS rpa_ai_message (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_json TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_rpa_ai_message_session ON rpa_ai_message(session_id, id);
)sql";

// The primary key makes an id unique only within its scope, so lookups need both. started_at is an
// integer here, unlike the text times of the automation tables, and the two cannot be compared
// directly. The time index serves a newest-first list of one scope, with id settling equal times.
// The last statement records version 1; on later starts the row exists and the insert is ignored.
const char* const TASK_HISTORY_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS task_history_migration (
  version INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS task_history_run (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  title TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  snapshot TEXT NOT NULL,
  PRIMARY KEY (scope, id)
);
CREATE INDEX IF NOT EXISTS idx_task_history_time ON task_history_run(scope, started_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_task_history_status ON task_history_run(scope, status, started_at DESC);
INSERT OR IGNORE INTO task_history_migration(version) VALUES (1);
)sql";

// Must run before GESTURE_RUN_CLOSE, which updates both tables. A device appears at most once per
// run, so repeated results for it have to update its row instead of adding another. Removing a run
// takes its device rows along only while foreign_keys is on for the connection.
const char* const GESTURE_RUN_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS rpa_gesture_run (
  id TEXT PRIMARY KEY,
  gesture_name TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '{}',
  targets_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL,
  total_rounds INTEGER NOT NULL DEFAULT 0,
  total_actions INTEGER NOT NULL DEFAULT 0,
  stop_reason TEXT,
  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS rpa_gesture_run_device (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES rpa_gesture_run(id) ON DELETE CASCADE,
  device_name TEXT NOT NULL,
  host_ip TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  rounds INTEGER NOT NULL DEFAULT 0,
  actions INTEGER NOT NULL DEFAULT 0,
  fails INTEGER NOT NULL DEFAULT 0,
  error_summary TEXT,
  last_round_at TEXT,
  UNIQUE (run_id, device_name)
);
CREATE INDEX IF NOT EXISTS idx_rpa_gesture_run_device ON rpa_gesture_run_device(run_id);
)sql";

// Runs left in an unfinished state cannot continue after a restart, so they are marked as
// interrupted. The order matters: the second UPDATE finds its runs by the status the first has
// just written. With a run in 'running' and devices in 'queued' and 'paused', all three rows end
// as 'interrupted', while a device in a status outside the list keeps it. On the next start such a
// run no longer matches, so its finished_at stays. This must be done before the new process starts
// a gesture run, or that run would be closed as well. A new unfinished status has to be added to
// these lists.
const char* const GESTURE_RUN_CLOSE = R"sql(
UPDATE rpa_gesture_run
   SET status = 'interrupted', finished_at = datetime('now','localtime')
 WHERE status IN ('preparing', 'running', 'paused', 'stopping');
UPDATE rpa_gesture_run_device
   SET status = 'interrupted'
 WHERE status IN ('queued', 'preparing', 'running', 'paused')
   AND run_id IN (SELECT id FROM rpa_gesture_run WHERE status = 'interrupted');
)sql";

// The CHECK and the primary key together limit auth_session to one row: an id of 2 breaks the
// check and a second id of 1 breaks the key, so a change of member must replace or update the row.
// In qlm_account the token expiry is a number, with 0 when none was given, while the login and
// sync times are local text.
const char* const ACCOUNT_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS qlm_account (
  uname TEXT PRIMARY KEY,
  uid TEXT NOT NULL,
  spid TEXT NOT NULL,
  token TEXT NOT NULL,
  token_expire_at_ms INTEGER NOT NULL DEFAULT 0,
  score TEXT NOT NULL DEFAULT '',
  last_login_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
  last_sync_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE TABLE IF NOT EXISTS auth_session (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  member_id TEXT NOT NULL
);
)sql";

// Each key has one row. Its value_json must not be NULL, so clearing a setting means deleting the
// row or storing a JSON null as text.
const char* const UPDATER_SETTING = R"sql(
CREATE TABLE IF NOT EXISTS updater_setting (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
)sql";

// One row per pkg_name, so a newer result has to replace the older one. fetched_at has no default,
// unlike most times in this schema, and the writer must supply it. fps and source_host may be
// NULL, and readers have to handle that.
const char* const MODEL_DISPLAY = R"sql(
CREATE TABLE IF NOT EXISTS model_display (
  pkg_name TEXT PRIMARY KEY,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  dpi INTEGER NOT NULL,
  fps REAL,
  source TEXT NOT NULL,
  source_host TEXT,
  fetched_at TEXT NOT NULL
);
)sql";

}  // namespace vornale::main_schema
