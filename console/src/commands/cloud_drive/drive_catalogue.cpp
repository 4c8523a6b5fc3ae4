/*
 * Answers the drive page's queries from drive_file, drive_category and drive_apk_info without
 * changing a row. Functions given a DriveState lock the store before their first statement, so no
 * other holder of that lock can write between a list's count and its rows. Rows become ordered
 * objects, and one unreadable row fails the whole answer. drive_check_category takes a bare
 * connection instead, so its caller must already hold the lock.
 */
#include "commands/cloud_drive/drive_catalogue.hpp"

#include "commands/cloud_drive/drive_file_record.hpp"
#include "commands/cloud_drive/page_offset.hpp"
#include "db/row_read.hpp"
#include "db/text_trim.hpp"
#include "dispatch/ordered_reply.hpp"

#include <algorithm>

namespace vornale {

namespace {

constexpr std::int64_t DEFAULT_PAGE_SIZE = 60;
constexpr std::int64_t MAX_PAGE_SIZE = 200;

// An absent sort equals none of these names and falls to the last line, as does an unknown one, so
// the caller's text never enters the SQL. Where files share a created_at, id settles their order
// and keeps a row from drifting between pages.
const char* order_clause(const std::optional<std::string>& sort) {
  if (sort == "name_asc") return " ORDER BY name COLLATE NOCASE ASC";
  if (sort == "size_desc") return " ORDER BY size DESC";
  if (sort == "created_asc") return " ORDER BY created_at ASC, id ASC";
  return " ORDER BY created_at DESC, id DESC";
}

}  // namespace

// count(*) yields a row even for an unknown code, so it is the zero in it that marks the code as
// missing.
Result<void> drive_check_category(sqlite::Connection& db, const std::string& code) {
  auto st = db.prepare("SELECT count(*) FROM drive_category WHERE code = ?1");
  if (!st) return st.failure();
  st->bind(1, code);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row || st->integer(0) == 0) return fail(DRIVE_UNKNOWN_CATEGORY_TEXT + code);
  return {};
}

Result<Json> drive_list_files(DriveState& state, const DriveListQuery& q) {
  // Out-of-range paging is corrected, not refused: page 0 or -3 becomes 1, a page_size of 500
  // becomes 200 and one of 0 becomes 1.
  const std::int64_t page = q.page && *q.page > 1 ? *q.page : 1;
  const std::int64_t page_size = q.page_size ? std::clamp<std::int64_t>(*q.page_size, 1, MAX_PAGE_SIZE)
                                             : DEFAULT_PAGE_SIZE;
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;

  // Without a keyword every name matches: the condition is left out, so a page is read through an index
  // instead of testing every file.
  const std::string_view keyword = q.keyword ? trim_unicode_space(*q.keyword) : std::string_view();
  std::string where = keyword.empty() ? " WHERE status = 'ready'"
                                      : " WHERE status = 'ready' AND (name LIKE ?1 OR original_name LIKE ?1)";
  // An empty category and "all" both mean no category filter. Any other code is checked first, so
  // a mistyped one fails instead of giving an empty list.
  const bool by_category = q.category && !q.category->empty() && *q.category != "all";
  if (by_category) {
    if (auto r = drive_check_category(store.db, *q.category); !r) return r.failure();
    where += " AND category = ?2";
  }
  const std::string pattern = "%" + std::string(keyword) + "%";
  // The count and the list share the where text and so need the same values. The placeholders are
  // numbered, so ?2 keeps its place when the keyword condition and its ?1 are left out.
  auto bind_filter = [&](sqlite::Statement& st) {
    if (!keyword.empty()) st.bind(1, pattern);
    if (by_category) st.bind(2, *q.category);
  };

  // The total covers all matches, not one page: 130 matches at 60 a page give 130 on page 1 too.
  auto count = store.db.prepare("SELECT count(*) FROM drive_file" + where);
  if (!count) return count.failure();
  bind_filter(*count);
  auto counted = count->step();
  if (!counted) return counted.failure();
  const std::int64_t total = *counted ? count->integer(0) : 0;

  auto st = store.db.prepare(std::string("SELECT ") + DRIVE_FILE_COLUMNS + " FROM drive_file" + where +
                             order_clause(q.sort) + " LIMIT ?3 OFFSET ?4");
  if (!st) return st.failure();
  bind_filter(*st);
  st->bind(3, page_size).bind(4, page_offset(page, page_size));
  OrderedJson list = OrderedJson::array();
  auto rows = each_row(*st, [&]() -> Result<void> {
    auto rec = drive_file_record(*st, store.root);
    if (!rec) return rec.failure();
    list.push_back(std::move(*rec));
    return {};
  });
  if (!rows) return rows.failure();
  lock.reset();

  OrderedJson reply = OrderedJson::object();
  reply["list"] = std::move(list);
  reply["total"] = total;
  reply["page"] = page;
  reply["pageSize"] = page_size;
  return ordered_reply(reply);
}

// The groups come from drive_file itself, so a category without ready files is absent from the
// answer, not listed with zeros.
Result<Json> drive_category_stats(DriveState& state) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  auto st = (*lock)->db.prepare(
      "SELECT category, count(*), coalesce(sum(size), 0) FROM drive_file WHERE status = 'ready' "
      "GROUP BY category ORDER BY category");
  if (!st) return st.failure();
  OrderedJson out = OrderedJson::array();
  auto rows = each_row(*st, [&]() -> Result<void> {
    auto code = required_text(*st, 0, "category");
    if (!code) return code.failure();
    auto size = required_integer(*st, 2, "size");
    if (!size) return size.failure();
    OrderedJson e = OrderedJson::object();
    e["code"] = *code;
    e["count"] = st->integer(1);
    e["size"] = *size;
    out.push_back(std::move(e));
    return {};
  });
  if (!rows) return rows.failure();
  return ordered_reply(out);
}

Result<Json> drive_get_file(DriveState& state, const std::string& id) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  auto st = store.db.prepare(std::string("SELECT ") + DRIVE_FILE_COLUMNS + " FROM drive_file WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return fail(DRIVE_FILE_MISSING_ROW_TEXT);
  auto record = drive_file_record(*st, store.root);
  if (!record) return record.failure();

  // Having no package row is normal: the key is then set to null, while a failed query fails the
  // whole detail.
  auto apk = store.db.prepare(
      "SELECT file_id, package_name, app_name, version_name, version_code, icon_path, min_sdk, target_sdk "
      "FROM drive_apk_info WHERE file_id = ?1");
  if (!apk) return apk.failure();
  apk->bind(1, id);
  auto apk_row = apk->step();
  if (!apk_row) return apk_row.failure();
  if (*apk_row) {
    auto info = drive_apk_record(*apk);
    if (!info) return info.failure();
    (*record)["apk"] = std::move(*info);
  } else {
    (*record)["apk"] = nullptr;
  }
  return ordered_reply(*record);
}

}  // namespace vornale
