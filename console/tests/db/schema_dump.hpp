#pragma once
// A plain-text description of a database's tables, columns, keys and indexes, for comparing with a golden
// description: one "table" line per table with its columns, then its foreign keys, unique constraints and
// indexes, tables in name order.
#include "db/sqlite.hpp"

#include <string>

namespace vornale::test {

inline std::string schema_dump(sqlite::Connection& db) {
  std::string out;
  auto tables = db.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (tables && *tables->step()) {
    const std::string table = tables->text(0), sql = tables->text(1);
    out += "table " + table;
    if (sql.find("AUTOINCREMENT") != std::string::npos) out += " autoincrement";
    if (const auto check = sql.find("CHECK ("); check != std::string::npos) {
      out += " " + sql.substr(check, sql.find(')', check) + 1 - check);
    }
    out += "\n";
    auto cols = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    cols->bind(1, table);
    while (*cols->step()) {
      out += "  " + cols->text(0) + " " + cols->text(1);
      // pk is 0 outside the primary key, otherwise the 1-based position in it: PRIMARY KEY (a, b)
      // gives pk1 on a and pk2 on b.
      if (cols->integer(4) > 0) out += " pk" + std::to_string(cols->integer(4));
      if (cols->integer(2)) out += " notnull";
      if (!cols->is_null(3)) out += " default " + cols->text(3);
      out += "\n";
    }
    auto fks = db.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
    fks->bind(1, table);
    while (*fks->step()) {
      out += "  fk " + fks->text(0) + " -> " + fks->text(1) + "(" + fks->text(2) + ") on delete " + fks->text(3) + "\n";
    }
    auto idx = db.prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY name");
    idx->bind(1, table);
    while (*idx->step()) {
      const std::string origin = idx->text(2);
      // Already told by the pk marks on the columns.
      if (origin == "pk") continue;
      const std::string name = idx->text(0);
      std::string cols_text;
      // index_xinfo, unlike index_info, reports desc; it also lists the rowid or key columns that
      // SQLite appends, which key = 1 filters out.
      auto info = db.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      info->bind(1, name);
      while (*info->step()) {
        if (!cols_text.empty()) cols_text += ", ";
        cols_text += info->text(0) + (info->integer(1) ? " desc" : "");
      }
      // A UNIQUE constraint's index has a name generated by SQLite, so only its columns are
      // printed.
      if (origin == "u") out += "  unique (" + cols_text + ")\n";
      else out += std::string("  ") + (idx->integer(1) ? "unique index " : "index ") + name + " (" + cols_text + ")\n";
    }
  }
  return out;
}

}  // namespace vornale::test
