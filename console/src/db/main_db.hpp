#pragma once
// Opening the main database at start-up: every table and index is created when missing, older files are
// migrated, proxy ids back-filled, the automation history pruned and gesture runs of the last process closed.
#include "db/alias_db.hpp"
#include "db/vpc_backfill.hpp"

#include <filesystem>
#include <memory>

namespace vornale {

struct MainDbHooks {
  AdoptEmptyIdCredential adopt_empty_id_credential;  // may be empty
};

// Opens "pelloro-console.sqlite3" in the application-data folder and runs the schema steps in order. The
// first failing step ends it with SQLite's message; the connection is then closed.
Result<std::shared_ptr<AliasDb>> main_db_open(const std::filesystem::path& app_data_dir, const MainDbHooks& hooks = {});

// Adds each listed column that the table lacks, with its own statement.
Result<void> add_missing_column(sqlite::Connection& db, const char* table, const char* column, const char* sql);

}  // namespace vornale
