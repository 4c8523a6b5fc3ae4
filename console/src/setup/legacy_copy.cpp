#include "setup/legacy_copy.hpp"

#include "db/alias_db.hpp"

#include <ostream>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The copy goes to a side name first, so a copy cut short (a crash included) never leaves a database file
// that the next start would take for a finished one.
fs::path partial_name(const fs::path& target) { return fs::path(target.native() + ".partial"); }

}  // namespace

std::optional<std::string> legacy_copy_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void copy_legacy_database(const fs::path& app_data_dir, const std::optional<fs::path>& legacy_dir, std::ostream& diag,
                          const LegacyFileCopy& copy_file) {
  const std::string db_name = MAIN_DB_FILE;
  if (present(app_data_dir / db_name) || !legacy_dir) return;
  if (!present(*legacy_dir / db_name)) return;

  std::vector<fs::path> made;
  for (const std::string& name : {db_name + "-wal", db_name + "-shm", db_name}) {
    const fs::path from = *legacy_dir / name;
    const fs::path target = app_data_dir / name;
    if (!present(from)) {
      // A companion left from some other database would be replayed into the copied one.
      std::error_code ignored;
      if (name != db_name) fs::remove(target, ignored);
      continue;
    }
    const fs::path side = partial_name(target);
    std::optional<std::string> error = copy_file(from, side);
    if (!error) {
      std::error_code ec;
      fs::rename(side, target, ec);
      if (ec) error = ec.message();
    }
    if (error) {
      diag << "迁移旧版数据 " << name << " 失败: " << *error << '\n';
      std::error_code ignored;
      for (const auto& p : made) fs::remove(p, ignored);
      fs::remove(side, ignored);
      return;
    }
    made.push_back(target);
  }
  diag << "已从 " << legacy_dir->string() << " 迁移旧版数据到 " << app_data_dir.string() << '\n';
}

}  // namespace vornale
