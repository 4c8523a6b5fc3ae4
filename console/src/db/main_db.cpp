#include "db/main_db.hpp"

#include "db/main_db_schema.hpp"
#include "db/rpa_prune.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vornale {

Result<void> add_missing_column(sqlite::Connection& db, const char* table, const char* column, const char* sql) {
  auto names = db.column_names(table);
  if (!names) return names.failure();
  if (std::find(names->begin(), names->end(), column) != names->end()) return {};
  return db.exec(sql);
}

namespace {

// The steps after the connection is inside AliasDb, run under its lock.
Result<void> migrate_locked(sqlite::Connection& db, const AdoptEmptyIdCredential& adopt_credential) {
  if (auto r = db.exec(main_schema::PROXY_BATCH); !r) return r;
  for (const auto& m : main_schema::PROXY_COLUMN_MIGRATIONS) {
    if (auto r = add_missing_column(db, m.table, m.column, m.sql); !r) return r;
  }
  if (auto r = db.exec(main_schema::PROXY_USER_INDEX); !r) return r;
  if (auto r = assign_missing_vpc_ids(db, adopt_credential); !r) return r;
  if (auto r = db.exec(main_schema::CLOUD_HOSTS); !r) return r;
  const auto& hosts = main_schema::CLOUD_HOSTS_DEVICE_ID;
  if (auto r = add_missing_column(db, hosts.table, hosts.column, hosts.sql); !r) return r;
  if (auto r = db.exec(main_schema::AUTOMATION_BATCH); !r) return r;
  if (auto r = rpa_history_prune(db); !r) return r.failure();
  for (const char* batch : {main_schema::TASK_HISTORY_BATCH, main_schema::GESTURE_RUN_BATCH,
                            main_schema::GESTURE_RUN_CLOSE, main_schema::ACCOUNT_BATCH, main_schema::UPDATER_SETTING,
                            main_schema::MODEL_DISPLAY}) {
    if (auto r = db.exec(batch); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<AliasDb>> main_db_open(const std::filesystem::path& app_data_dir, const MainDbHooks& hooks) {
  auto conn = sqlite::Connection::open(app_data_dir / MAIN_DB_FILE, sqlite::Connection::Names::URI);
  if (!conn) return conn.failure();
  // Early builds kept proxy passwords in this file: deleted or replaced text is overwritten, not left in free space.
  if (auto r = conn->exec("PRAGMA secure_delete = ON"); !r) return r.failure();
  if (auto r = conn->exec(main_schema::FIRST_BATCH); !r) return r.failure();
  auto alias_db = std::make_shared<AliasDb>(std::move(*conn));
  // The credential hand-over talks to the credential store, which never happens under the database lock.
  std::optional<std::string> empty_id_record;
  Result<void> migrated;
  {
    auto lock = alias_db->db.lock();  // uncontended: nobody else can see this connection yet
    migrated = migrate_locked(**lock, [&](const std::string& new_id) { empty_id_record = new_id; });
  }
  // Also after a later failure: the record already has its new id, and its password must not be stranded.
  if (empty_id_record && hooks.adopt_empty_id_credential) hooks.adopt_empty_id_credential(*empty_id_record);
  if (!migrated) return migrated.failure();
  return alias_db;
}

}  // namespace vornale
