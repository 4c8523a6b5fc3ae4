/*
 * Wraps SQLite handles so that destructors release them and errors come back as text. A connection
 * is opened and configured in open_with, then hands out statements through prepare; a statement is
 * bound, stepped and read column by column. Bind errors are held in the statement until step(),
 * which lets binds be chained without a check after each.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace vornale::sqlite {

namespace {
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, Names names) {
  if (names == Names::URI) return open_with(file.c_str(), OPEN_FLAGS | SQLITE_OPEN_URI);
  // Debian's SQLite reads "file:" names as URIs whatever the flags say; "./" keeps such a name a path.
  const std::string& text = file.native();
  if (text.rfind("file:", 0) == 0) return open_with(("./" + text).c_str(), OPEN_FLAGS);
  return open_with(text.c_str(), OPEN_FLAGS);
}

Result<Connection> Connection::open_memory() { return open_with(":memory:", OPEN_FLAGS); }

Result<Connection> Connection::open_with(const char* name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the message and still
    // has to be closed, so the text is copied first. A null handle leaves only the code's generic
    // text.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(text));
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
  if (auto r = conn.exec("PRAGMA foreign_keys = ON;"); !r) return r.failure();
  return conn;
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // close_v2 puts off the real close while statements are unfinalised, so a Statement may be
    // destroyed after its connection.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(message));
  }
  return {};
}

// The length is passed, so no terminator is needed. Only the first statement in the text is
// compiled; use exec() for a batch.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text());
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

Result<std::vector<std::string>> Connection::column_names(std::string_view table) {
  auto st = prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return st.failure();
  st->bind(1, table);
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    names.push_back(st->text(0));
  }
  return names;
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::note_bind(int rc) {
  // The first failure wins, and reset() does not clear it: the statement keeps failing at step().
  if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // step().
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = sqlite3_errmsg(db_);
  // The message is copied before the reset, which ends the failed execution so the statement can
  // be run again.
  sqlite3_reset(stmt_);
  return fail(std::move(text));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.failure();
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  // Bytes are counted after the text call, so the length is that of the converted UTF-8 text;
  // using it keeps embedded NULs.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::text_or_null(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// SQLite converts here: NULL reads as 0 and the text "12ab" as 12. Check is_integer() first where
// that matters.
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

// An empty optional means either no row or a NULL in the first column; a failure is reported
// separately through the Result.
Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::string>();
  return st->text_or_null(0);
}

}  // namespace vornale::sqlite
