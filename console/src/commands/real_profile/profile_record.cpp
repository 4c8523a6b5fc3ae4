/*
 * Turns a real_profile row into its JSON record, driven by a table that pairs each column with a
 * JSON key and a kind. profile_load selects the row and hands the statement, still on that row, to
 * profile_row_read, which checks each value's storage class before copying it. Columns that hold
 * JSON go through parse_stored_json, which marks bad text as discarded instead of throwing, so
 * damaged JSON costs one field and not the record.
 */
#include "commands/real_profile/profile_record.hpp"

#include <sqlite3.h>

#include <map>

namespace vornale {

namespace {

// The OPT_ kinds accept NULL. TAGS does not, so a NULL there fails the whole row, while malformed
// tag text only gives an empty list.
enum class Kind { TEXT, OPT_TEXT, INT, OPT_INT, BOOL, TAGS, OPT_JSON };

struct Field {
  const char* column;
  const char* key;
  Kind kind;
};

// The order here is the key order of the record. A column added here must also be added to
// PROFILE_SELECT_COLUMNS, or profile_load fails on every row it finds with "Invalid column name".
constexpr Field FIELDS[] = {
    {"id", "id", Kind::TEXT},
    {"kind", "kind", Kind::TEXT},
    {"name", "name", Kind::TEXT},
    {"tags", "tags", Kind::TAGS},
    {"note", "note", Kind::OPT_TEXT},
    {"source", "source", Kind::TEXT},
    {"source_device", "sourceDevice", Kind::OPT_TEXT},
    {"android_ver", "androidVer", Kind::INT},
    {"brand", "brand", Kind::OPT_TEXT},
    {"model", "model", Kind::OPT_TEXT},
    {"custom_json", "customJson", Kind::OPT_TEXT},
    {"devdata_json", "devdataJson", Kind::OPT_TEXT},
    {"payload_format", "payloadFormat", Kind::OPT_TEXT},
    {"field_sources", "fieldSources", Kind::OPT_JSON},
    {"import_ext", "importExt", Kind::OPT_TEXT},
    {"detect_basis", "detectBasis", Kind::OPT_TEXT},
    {"stored_path", "storedPath", Kind::OPT_TEXT},
    {"pack_size", "packSize", Kind::OPT_INT},
    {"pack_sha256", "packSha256", Kind::OPT_TEXT},
    {"pack_manifest", "packManifest", Kind::OPT_JSON},
    {"use_count", "useCount", Kind::INT},
    {"last_used_at", "lastUsedAt", Kind::OPT_TEXT},
    {"enabled", "enabled", Kind::BOOL},
    {"created_at", "createdAt", Kind::TEXT},
    {"updated_at", "updatedAt", Kind::TEXT},
    {"fingerprint", "fingerprint", Kind::TEXT},
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A NULL in tags, the fourth selected column, gives "Invalid column type Null at index: 3, name:
// tags".
std::string wrong_type_text(int index, const char* column, int type) {
  return std::string("Invalid column type ") + storage_class_name(type) + " at index: " + std::to_string(index) +
         ", name: " + column;
}

OrderedJson tags_of(std::string_view text) {
  const OrderedJson v = parse_stored_json(text);
  OrderedJson out = OrderedJson::array();
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // One element that is not a string empties the whole list: ["a", 1] reads as [], not as ["a"].
    if (!e.is_string()) return OrderedJson::array();
    out.push_back(e);
  }
  return out;
}

}  // namespace

OrderedJson parse_stored_json(std::string_view text) {
  return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

Result<OrderedJson> profile_row_read(const sqlite::Statement& row) {
  std::map<std::string, int> index;
  for (int i = 0; i < row.column_count(); ++i) index.emplace(row.column_name(i), i);
  OrderedJson out = OrderedJson::object();
  for (const Field& f : FIELDS) {
    auto it = index.find(f.column);
    if (it == index.end()) return fail(std::string("Invalid column name: ") + f.column);
    const int i = it->second;
    const int type = row.column_type(i);
    const bool nullable = f.kind == Kind::OPT_TEXT || f.kind == Kind::OPT_INT || f.kind == Kind::OPT_JSON;
    // NULL is settled before the type check below, which would otherwise reject it for the
    // optional kinds.
    if (type == SQLITE_NULL && nullable) {
      out[f.key] = nullptr;
      continue;
    }
    const bool wants_text = f.kind == Kind::TEXT || f.kind == Kind::OPT_TEXT || f.kind == Kind::TAGS ||
                            f.kind == Kind::OPT_JSON;
    if ((wants_text && type != SQLITE_TEXT) || (!wants_text && type != SQLITE_INTEGER)) {
      return fail(wrong_type_text(i, f.column, type));
    }
    switch (f.kind) {
      case Kind::TEXT:
      case Kind::OPT_TEXT: out[f.key] = row.text(i); break;
      case Kind::INT:
      case Kind::OPT_INT: out[f.key] = row.integer(i); break;
      case Kind::BOOL: out[f.key] = row.integer(i) != 0; break;
      case Kind::TAGS: out[f.key] = tags_of(row.text(i)); break;
      case Kind::OPT_JSON: {
        OrderedJson v = parse_stored_json(row.text(i));
        // A discarded value is not valid JSON to send, so it is replaced by null. The reader
        // cannot tell this from a column that was NULL.
        out[f.key] = v.is_discarded() ? OrderedJson(nullptr) : std::move(v);
        break;
      }
    }
  }
  return out;
}

Result<std::optional<OrderedJson>> profile_load(sqlite::Connection& db, std::string_view id) {
  auto st = db.prepare(std::string("SELECT ") + PROFILE_SELECT_COLUMNS + " FROM real_profile WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto has = st->step();
  if (!has) return has.failure();
  // No row is a success with an empty optional; failures of the prepare, the step or the row
  // conversion stay errors.
  if (!*has) return std::optional<OrderedJson>();
  auto profile = profile_row_read(*st);
  if (!profile) return profile.failure();
  return std::optional<OrderedJson>(std::move(*profile));
}

}  // namespace vornale
