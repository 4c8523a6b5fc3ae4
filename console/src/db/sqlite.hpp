#pragma once
// A small owner of SQLite connections and prepared statements. Every connection this program opens goes
// through Connection::open, so each one gets the same settings: read-write, created when missing, URI names,
// extended result codes, no SQLite mutex (its owner serialises use), a 5 s busy timeout and foreign keys on
// (Debian's build leaves them off). Values only ever reach SQL through ? placeholders.
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vornale::sqlite {

inline constexpr int BUSY_TIMEOUT_MS = 5000;

class Statement;

class Connection {
 public:
  // Opens (creating when missing) the database file; the failure text is SQLite's own message. URI names
  // ("file:...") are read as such only when asked for: paths chosen by the user are always plain paths.
  enum class Names { PLAIN, URI };
  static Result<Connection> open(const std::filesystem::path& file, Names names = Names::PLAIN);
  // A private in-memory database with the same settings.
  static Result<Connection> open_memory();

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements that carry no values (schema text).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open; some failures (a full disk, RAISE(ROLLBACK)) end one on their own.
  bool in_transaction() const;
  std::string error_text() const;

  // The column names of a table, in order (empty when the table does not exist).
  Result<std::vector<std::string>> column_names(std::string_view table);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const char* name, int flags);
  sqlite3* db_ = nullptr;  // owned, closed by the destructor
};

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Placeholders count from 1. A failed bind is remembered and reported by the next step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end (for statements that return no rows); rows, if any, are skipped.
  Result<void> run();
  // Back to the start, keeping the bindings.
  void reset();

  bool is_null(int column) const;
  bool is_integer(int column) const;  // stored as an INTEGER value (not text, real, blob or NULL)
  std::string text(int column) const;  // NULL reads as the empty text
  std::optional<std::string> text_or_null(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The column's name in the result, and its storage class (SQLITE_INTEGER, SQLITE_TEXT, ...) in this row.
  int column_count() const;
  std::string column_name(int column) const;
  int column_type(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void note_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // owned, finalised by the destructor
  std::string bind_error_;
};

// Reads the first column of the first row as text (for one-value queries); none when there is no row.
Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql);

}  // namespace vornale::sqlite
