/*
 * Opens the cloud drive's folder and database, and works out extensions, categories, month folders
 * and time texts for its files. Opening is a fixed chain of folders, schema, later columns, purge
 * and seeding, where a failed step ends the opening, apart from one best-effort update. The
 * classification functions read the rule table that seeding fills, so they need a connection that
 * has been through that chain. Failures travel back as Result values.
 */
#include "db/drive_store.hpp"

#include "db/drive_schema.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// Works byte by byte and keeps the length, which is_system_junk_file_name relies on. The cast to
// unsigned char is needed because tolower is undefined for negative values, which UTF-8 bytes
// become where char is signed.
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An existing folder is not an error, so this can run at each opening. Missing parents are created
// too.
Result<void> create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the process mask
  if (ec) return fail(ec.message());
  return {};
}

// SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate, hence the check against the
// present columns. Rows already in the table read NULL in a new column. If one addition fails, the
// next opening skips those already made and carries on.
Result<void> add_later_push_item_columns(sqlite::Connection& db) {
  auto names = db.column_names("drive_push_task_item");
  if (!names) return names.failure();
  for (const char* column : drive_schema::LATER_PUSH_ITEM_COLUMNS) {
    if (std::find(names->begin(), names->end(), column) != names->end()) continue;
    // The column names are fixed identifiers of this program, never outside input.
    if (auto r = db.exec(std::string("ALTER TABLE drive_push_task_item ADD COLUMN ") + column + " TEXT"); !r) return r;
  }
  return {};
}

// "image/2024/05/a.png" gives "a.png", and a path without a slash is returned whole.
std::string last_component(const std::string& storage_path) {
  const auto slash = storage_path.rfind('/');
  return slash == std::string::npos ? storage_path : storage_path.substr(slash + 1);
}

// Rows of files that operating systems leave behind are dropped with their package row and thumbnail; the
// stored file itself stays where it is.
Result<void> purge_junk_rows(sqlite::Connection& db, const fs::path& root) {
  struct Junk {
    std::string id;
    std::optional<std::string> thumb_path;
  };
  // Matches are collected first and deleted after the SELECT has ended, because changing a table
  // while a query is still walking it leaves open which rows the query will see.
  std::vector<Junk> junk;
  {
    auto st = db.prepare("SELECT id, storage_path, thumb_path FROM drive_file");
    if (!st) return st.failure();
    for (;;) {
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) break;
      if (is_system_junk_file_name(last_component(st->text(1)))) junk.push_back({st->text(0), st->text_or_null(2)});
    }
  }
  if (junk.empty()) return {};
  auto del_file = db.prepare("DELETE FROM drive_file WHERE id = ?1");
  if (!del_file) return del_file.failure();
  auto del_apk = db.prepare("DELETE FROM drive_apk_info WHERE file_id = ?1");
  if (!del_apk) return del_apk.failure();
  // The statements are prepared once and reset before each new id, as SQLite refuses to bind to a
  // statement that has been stepped and not reset.
  for (const auto& j : junk) {
    del_file->reset();
    if (auto r = del_file->bind(1, j.id).run(); !r) return r;
    // Deleted explicitly so that the package row goes even when foreign keys, and with them the
    // cascade, are off.
    del_apk->reset();
    if (auto r = del_apk->bind(1, j.id).run(); !r) return r;
    if (j.thumb_path) {
      std::error_code ec;
      // The error code is ignored: a thumbnail that is missing or cannot be deleted does not stop
      // the drive from opening.
      fs::remove(root / *j.thumb_path, ec);
    }
  }
  return {};
}

// Adds only the rows whose key is absent, so edited rows survive, while a deleted seed row returns
// at the next opening. OR IGNORE does not cover foreign key violations, so categories must come
// before the rules that refer to them.
Result<void> seed(sqlite::Connection& db) {
  auto cat = db.prepare("INSERT OR IGNORE INTO drive_category(code, name, icon, sort) VALUES (?1, ?2, ?3, ?4)");
  if (!cat) return cat.failure();
  for (const auto& s : drive_schema::CATEGORY_SEEDS) {
    cat->reset();
    if (auto r = cat->bind(1, s.code).bind(2, s.name).bind(3, s.icon).bind(4, s.sort).run(); !r) return r;
  }
  auto rule = db.prepare("INSERT OR IGNORE INTO drive_ext_rule(ext, category, mime) VALUES (?1, ?2, ?3)");
  if (!rule) return rule.failure();
  for (const auto& s : drive_schema::EXT_RULE_SEEDS) {
    rule->reset();
    if (auto r = rule->bind(1, s.ext).bind(2, s.category).bind(3, s.mime).run(); !r) return r;
  }
  return {};
}

}  // namespace

Result<DriveStore> drive_store_open(const fs::path& root) {
  // Folders come first because SQLite does not create a missing directory for its database file;
  // this call also creates the root itself.
  if (auto r = create_folder(root / "files"); !r) return r.failure();
  if (auto r = create_folder(root / "thumbs"); !r) return r.failure();
  auto conn = sqlite::Connection::open(root / DRIVE_DB_FILE);
  if (!conn) return conn.failure();
  sqlite::Connection& db = *conn;
  if (auto r = db.exec(drive_schema::BATCH); !r) return r.failure();
  if (auto r = add_later_push_item_columns(db); !r) return r.failure();
  (void)db.exec("UPDATE drive_push_task_item SET transferred = 0 WHERE transferred IS NULL");  // best effort
  if (auto r = purge_junk_rows(db, root); !r) return r.failure();
  if (auto r = seed(db); !r) return r.failure();
  // db refers to the connection moved out here, so nothing may use it after this line.
  return DriveStore{root, std::move(*conn)};
}

bool is_system_junk_file_name(std::string_view name) {
  // front() on an empty view is undefined, so this test has to come first.
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  const std::string f = fold_ascii(name);
  // The length picks the candidates: "Thumbs.db" has 9 characters and folds to "thumbs.db", while
  // "Icon" plus a carriage return has 5. A new name must go under its exact length or it will
  // never match.
  switch (name.size()) {
    case 5: return f == "icon\r";
    case 11: return f == "ehthumbs.db" || f == "desktop.ini";
    case 9: return f == "thumbs.db";
    default: return false;
  }
}

// "Backup.TAR.GZ" gives "tar.gz", "photo.JPG" gives "jpg", and both "README" and "name." give an
// empty text. The size test keeps the unsigned subtraction from wrapping on names shorter than the
// suffix.
std::string drive_file_ext(std::string_view name) {
  const std::string lower = fold_ascii(name);
  static constexpr std::string_view TAR_GZ = ".tar.gz";
  if (lower.size() >= TAR_GZ.size() && lower.compare(lower.size() - TAR_GZ.size(), TAR_GZ.size(), TAR_GZ) == 0) {
    return "tar.gz";
  }
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return {};
  return lower.substr(dot + 1);
}

Result<DriveCategory> drive_classify_ext(sqlite::Connection& db, std::string_view ext) {
  auto st = db.prepare("SELECT category, mime FROM drive_ext_rule WHERE ext = ?1");
  if (!st) return st.failure();
  // Keeps a database failure apart from a missing rule, which comes back as an empty optional, so
  // that only the latter leads to the fallbacks below.
  auto lookup = [&](std::string_view key) -> Result<std::optional<DriveCategory>> {
    st->reset();
    st->bind(1, key);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<DriveCategory>();
    return std::optional<DriveCategory>(DriveCategory{st->text(0), st->text_or_null(1)});
  };
  auto hit = lookup(ext);
  if (!hit) return hit.failure();
  if (*hit) return std::move(**hit);
  // Without a rule for the whole text, the part after its last dot is tried: "min.zip" is looked
  // up as "zip".
  if (const auto dot = ext.rfind('.'); dot != std::string_view::npos) {
    auto tail = lookup(ext.substr(dot + 1));
    if (!tail) return tail.failure();
    if (*tail) return std::move(**tail);
  }
  return DriveCategory{"other", std::nullopt};
}

// Only builds the text, such as "image/2024/05"; no folder is created.
Result<std::string> drive_month_folder(sqlite::Connection& db, std::string_view category) {
  auto text = sqlite::query_text(db, "SELECT strftime('%Y/%m', 'now', 'localtime')");
  if (!text) return text.failure();
  return std::string(category) + "/" + text->value_or("");
}

Result<std::optional<std::string>> drive_local_time_text(std::int64_t seconds) {
  if (seconds < 1) return std::optional<std::string>();
  // A private in-memory database does the conversion, so the caller needs neither the drive store
  // nor its lock.
  auto mem = sqlite::Connection::open_memory();
  if (!mem) return mem.failure();
  auto st = mem->prepare("SELECT strftime('%Y-%m-%d %H:%M:%S', ?1, 'unixepoch', 'localtime')");
  if (!st) return st.failure();
  st->bind(1, seconds);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>();
  return st->text_or_null(0);
}

}  // namespace vornale
