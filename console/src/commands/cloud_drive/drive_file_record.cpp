/*
 * Turns the current row of a statement into the JSON object the page receives. ColumnReader walks
 * the columns by position, so the reads in each record function must follow the order of the
 * SELECT exactly; the names serve only the error messages. The first bad value is remembered and
 * later reads return placeholders, which lets a record function read straight through and check
 * once at the end.
 */
#include "commands/cloud_drive/drive_file_record.hpp"

#include "db/path_text.hpp"
#include "db/row_read.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

namespace vornale {

namespace {

// Reads columns in order by their names, stopping at the first value of the wrong storage type.
class ColumnReader {
 public:
  // Only a reference is kept, so the statement must outlive the reader and stay on the same row.
  explicit ColumnReader(const sqlite::Statement& st) : st_(st) {}

  // A null passes the type check and is left to required_text. After an error the empty string is
  // a mere placeholder, dropped with the rest of the record.
  std::string text(const char* name) {
    const int i = index_++;
    if (!error_.empty()) return {};
    // The storage type is read before the value: reading it as text converts it.
    if (!st_.is_null(i) && st_.column_type(i) != SQLITE_TEXT) return error_ = not_text(i, name), std::string();
    auto r = required_text(st_, i, name);
    if (!r) return error_ = r.error(), std::string();
    return *r;
  }
  std::optional<std::string> text_or_null(const char* name) {
    // The index moves on before the null test, so a null still uses up its column and the next
    // read meets the right one.
    const int i = index_++;
    if (!error_.empty() || st_.is_null(i)) return std::nullopt;
    if (st_.column_type(i) != SQLITE_TEXT) return error_ = not_text(i, name), std::nullopt;
    return st_.text(i);
  }
  std::int64_t integer(const char* name) {
    const int i = index_++;
    if (!error_.empty()) return 0;
    auto r = required_integer(st_, i, name);
    if (!r) return error_ = r.error(), 0;
    return *r;
  }
  std::optional<std::int64_t> integer_or_null(const char* name) {
    const int i = index_++;
    if (!error_.empty() || st_.is_null(i)) return std::nullopt;
    auto r = required_integer(st_, i, name);
    if (!r) return error_ = r.error(), std::nullopt;
    return *r;
  }
  const std::string& error() const { return error_; }

 private:
  // The index counts from 0, so a blob in mime, the sixth column, reads "Invalid column type
  // non-text at index: 5, name: mime".
  static std::string not_text(int i, const char* name) {
    return "Invalid column type non-text at index: " + std::to_string(i) + ", name: " + name;
  }
  const sqlite::Statement& st_;
  int index_ = 0;
  std::string error_;
};

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// With root "/data" and stored path "files/a.png" this gives "/data/files/a.png".
std::string joined(const std::filesystem::path& root, const std::string& stored) {
  return path_text(root / std::filesystem::path(stored));
}

}  // namespace

Result<OrderedJson> drive_file_record(const sqlite::Statement& st, const std::filesystem::path& root) {
  ColumnReader c(st);
  OrderedJson r = OrderedJson::object();
  r["id"] = c.text("id");
  r["originalName"] = c.text("original_name");
  r["name"] = c.text("name");
  r["ext"] = c.text("ext");
  r["category"] = c.text("category");
  r["mime"] = or_null(c.text_or_null("mime"));
  r["size"] = c.integer("size");
  r["sha256"] = or_null(c.text_or_null("sha256"));
  // Both paths are kept in variables because each fills two keys, while a second read would take
  // the next column.
  const std::string storage_path = c.text("storage_path");
  const std::optional<std::string> thumb_path = c.text_or_null("thumb_path");
  r["storagePath"] = storage_path;
  r["thumbPath"] = or_null(thumb_path);
  r["thumbAbs"] = thumb_path ? OrderedJson(joined(root, *thumb_path)) : OrderedJson(nullptr);
  r["fileAbs"] = joined(root, storage_path);
  r["width"] = or_null(c.integer_or_null("width"));
  r["height"] = or_null(c.integer_or_null("height"));
  r["durationMs"] = or_null(c.integer_or_null("duration_ms"));
  r["fileMtime"] = or_null(c.text_or_null("file_mtime"));
  r["source"] = c.text("source");
  r["status"] = c.text("status");
  r["createdAt"] = c.text("created_at");
  r["updatedAt"] = c.text("updated_at");
  // Checked only here, as the reader keeps the first error; the half-filled record is thrown away.
  if (!c.error().empty()) return fail(c.error());
  return r;
}

Result<OrderedJson> drive_apk_record(const sqlite::Statement& st) {
  ColumnReader c(st);
  OrderedJson r = OrderedJson::object();
  r["fileId"] = c.text("file_id");
  r["packageName"] = or_null(c.text_or_null("package_name"));
  r["appName"] = or_null(c.text_or_null("app_name"));
  r["versionName"] = or_null(c.text_or_null("version_name"));
  // The version code and both SDK levels are read as text, so a number stored in one of these
  // columns fails the record.
  r["versionCode"] = or_null(c.text_or_null("version_code"));
  r["iconPath"] = or_null(c.text_or_null("icon_path"));
  r["minSdk"] = or_null(c.text_or_null("min_sdk"));
  r["targetSdk"] = or_null(c.text_or_null("target_sdk"));
  if (!c.error().empty()) return fail(c.error());
  return r;
}

}  // namespace vornale
