/*
 * Stores task records per scope in the task_history_run table and reads them back in pages. A save
 * checks each record, lifts id, type, status, title and start time into columns and keeps the
 * whole record as JSON text; listing filters, sorts and counts in SQL but hands back the parsed
 * text. The read and archive marks live inside that text, so the unread count and the mark-read
 * update reach them through SQLite's JSON functions. Each command holds the database lock until it
 * returns, so its statements run as one step against the other commands here.
 */
#include "commands/rpa/task_history.hpp"

#include "commands/rpa/rpa_rows.hpp"
#include "db/text_trim.hpp"
#include "db/transaction.hpp"

#include <algorithm>
#include <array>

namespace vornale {

namespace {

constexpr const char* SCOPE_INVALID_TEXT = "任务历史范围无效";
constexpr const char* TOO_MANY_TEXT = "一次最多保存 1000 条任务";
constexpr const char* MISSING_START_TEXT = "任务缺少开始时间";
constexpr const char* BAD_STATUS_TEXT = "任务状态无效";
constexpr const char* TOO_LARGE_TEXT = "任务记录过大";
constexpr std::size_t SCOPE_MAX_BYTES = 256;
constexpr std::size_t SAVE_MAX_TASKS = 1000;
constexpr std::size_t RECORD_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::int64_t PAGE_DEFAULT = 20;
constexpr std::int64_t PAGE_MAX = 200;

// A status outside this list fails the save. "running" and "paused" are the unfinished ones, and
// the SQL below repeats those two by name, so a new unfinished status must also be added to
// UNREAD_COUNT and to the mark-read update.
constexpr std::array<std::string_view, 8> STATUSES = {"running", "paused",      "success",     "partial",
                                                      "failed",  "cancelled",   "interrupted", "needs-review"};

// An empty string switches its condition off, so one fixed text serves any mix of filters. ?1 to
// ?5 are shared by the total and the page query, which leaves ?6 and ?7 for paging. SQLite's
// built-in lower() folds ASCII letters only, so other scripts match by exact case.
constexpr const char* FILTER =
    "scope=?1 AND (?2='' OR kind=?2) AND (?3='' OR status=?3) AND (?4='' OR instr(lower(title),lower(?4))>0) "
    "AND (?5='' OR json_extract(snapshot,'$.hostId')=?5)";
// Counts finished tasks of the whole scope, whatever filter the list uses. A missing mark reads as
// NULL and coalesce turns it into 0, so absent and 0 both mean unread or not archived.
constexpr const char* UNREAD_COUNT =
    "SELECT count(*) FROM task_history_run WHERE scope=?1 AND status NOT IN ('running','paused') "
    "AND coalesce(json_extract(snapshot,'$.readAt'),0)=0 AND coalesce(json_extract(snapshot,'$.archivedAt'),0)=0";

// The limit counts bytes, not characters. Trimming serves only the test for blank text: the scope
// is stored and compared as given, so "a" and "a " are two scopes.
bool scope_valid(const std::string& scope) {
  return scope.size() <= SCOPE_MAX_BYTES && !trim_unicode_space(scope).empty();
}

std::string missing_member_text(std::string_view key) { return "任务缺少 " + std::string(key); }

struct Row {
  std::string id, kind, status, title, snapshot;
  std::int64_t started_at = 0;
};

// Members are checked in the order id, type, status, title, and the first missing, non-string or
// empty one is named in the error. A task that is no object is reported as lacking its id.
Result<Row> read_record(const Json& task) {
  Row row;
  std::string* fields[] = {&row.id, &row.kind, &row.status, &row.title};
  const char* keys[] = {"id", "type", "status", "title"};
  for (int k = 0; k < 4; ++k) {
    if (!task.is_object()) return fail(missing_member_text("id"));
    auto it = task.find(keys[k]);
    if (it == task.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return fail(missing_member_text(keys[k]));
    *fields[k] = it->get<std::string>();
  }
  auto start = task.find("startTime");
  if (start == task.end() || !(start->is_number_integer() || start->is_number_unsigned())) return fail(MISSING_START_TEXT);
  // The JSON library counts unsigned numbers as integers too, and one above INT64_MAX would turn
  // negative in the signed read below. Fractions such as 1.5 are already refused; negative
  // integers pass.
  if (start->is_number_unsigned() && start->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(MISSING_START_TEXT);
  row.started_at = start->get<std::int64_t>();
  if (std::find(STATUSES.begin(), STATUSES.end(), row.status) == STATUSES.end()) return fail(BAD_STATUS_TEXT);
  // With the replace handler, invalid UTF-8 becomes a replacement character, where the default
  // handler would throw. The size limit is checked on this text because it is what gets stored.
  row.snapshot = task.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (row.snapshot.size() > RECORD_MAX_BYTES) return fail(TOO_LARGE_TEXT);
  return row;
}

Result<std::int64_t> count(sqlite::Statement& st) {
  auto row = st.step();
  if (!row) return row.failure();
  return *row ? st.integer(0) : 0;
}

Result<Json> parse_snapshot(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.failure();
  return std::move(*parsed);
}

}  // namespace

// Accepts the query as an object or as an array in the field order page, pageSize, offset, type,
// hostId, status, keyword. The array form needs exactly seven elements, even for fields left
// unset.
Result<HistoryQuery> JsonRead<HistoryQuery>::read(const Json& v) {
  HistoryQuery q;
  if (v.is_array()) {
    if (v.size() != 7) return fail("invalid length " + std::to_string(v.size()) + ", expected struct HistoryQuery with 7 elements");
    auto num = [&](int i, std::optional<std::uint32_t>& out) -> Result<void> {
      auto r = read_json<std::optional<std::uint32_t>>(v[i]);
      if (!r) return r.failure();
      out = *r;
      return {};
    };
    auto text = [&](int i, std::optional<std::string>& out) -> Result<void> {
      auto r = read_json<std::optional<std::string>>(v[i]);
      if (!r) return r.failure();
      out = *r;
      return {};
    };
    // The braces evaluate left to right, so the seven reads are done before the loop looks at the
    // results, and the error returned is that of the lowest failing index.
    for (auto r : {num(0, q.page), num(1, q.page_size), num(2, q.offset), text(3, q.type), text(4, q.host_id),
                   text(5, q.status), text(6, q.keyword)}) {
      if (!r) return r.failure();
    }
    return q;
  }
  FieldReader f(v, "HistoryQuery");
  q.page = f.optional<std::uint32_t>("page");
  q.page_size = f.optional<std::uint32_t>("pageSize");
  q.offset = f.optional<std::uint32_t>("offset");
  q.type = f.optional<std::string>("type");
  q.host_id = f.optional<std::string>("hostId");
  q.status = f.optional<std::string>("status");
  q.keyword = f.optional<std::string>("keyword");
  // The reader is asked once, after the last field, whether any read failed.
  if (!f.ok()) return f.failure();
  return q;
}

// Stores the batch in one transaction: a bad record returns before the commit. An empty batch
// succeeds. Here and in the list the lock comes before the scope check, so a lock failure is
// reported ahead of a bad scope.
Result<Json> task_history_save(AliasDb& db, const std::string& scope, const std::vector<Json>& tasks) {
  auto lock = rpa::lock_db(db, TASK_HISTORY_LOCKED_TEXT);
  if (!lock) return lock.failure();
  if (!scope_valid(scope)) return fail(SCOPE_INVALID_TEXT);
  if (tasks.size() > SAVE_MAX_TASKS) return fail(TOO_MANY_TEXT);
  sqlite::Connection& c = **lock;
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  // A known (scope, id) is overwritten, so of two records with one id in a batch the later wins.
  // The snapshot is replaced as a whole: readAt and archivedAt remain only if the new record
  // carries them.
  auto st = c.prepare(
      "INSERT INTO task_history_run (scope, id, kind, status, title, started_at, snapshot) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(scope, id) DO UPDATE SET kind = excluded.kind, "
      "status = excluded.status, title = excluded.title, started_at = excluded.started_at, "
      "snapshot = excluded.snapshot");
  if (!st) return st.failure();
  for (const Json& task : tasks) {
    auto row = read_record(task);
    if (!row) return row.failure();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    st->bind(1, scope).bind(2, row->id).bind(3, row->kind).bind(4, row->status).bind(5, row->title);
    st->bind(6, row->started_at).bind(7, row->snapshot);
    if (auto r = st->run(); !r) return r.failure();
  }
  if (auto r = tx->commit(); !r) return r.failure();
  return Json(nullptr);
}

Result<Json> task_history_list(AliasDb& db, const std::string& scope, const HistoryQuery& q) {
  auto lock = rpa::lock_db(db, TASK_HISTORY_LOCKED_TEXT);
  if (!lock) return lock.failure();
  if (!scope_valid(scope)) return fail(SCOPE_INVALID_TEXT);
  // Page size defaults to 20 and is held to 1..200, so 0 gives 1 and 500 gives 200.
  const std::int64_t limit = std::clamp<std::int64_t>(q.page_size.value_or(PAGE_DEFAULT), 1, PAGE_MAX);
  const std::int64_t page = std::max<std::int64_t>(q.page.value_or(1), 1);
  // An explicit offset overrides the page. Otherwise page 3 of size 20 starts at (3 - 1) * 20 =
  // 40. The arithmetic is 64-bit, so the largest 32-bit page times 200 still fits.
  const std::int64_t offset = q.offset ? std::int64_t{*q.offset} : (page - 1) * limit;
  sqlite::Connection& c = **lock;
  auto bind_filter = [&](sqlite::Statement& st) {
    st.bind(1, scope).bind(2, q.type.value_or("")).bind(3, q.status.value_or(""));
    st.bind(4, q.keyword.value_or("")).bind(5, q.host_id.value_or(""));
  };
  auto total_st = c.prepare(std::string("SELECT count(*) FROM task_history_run WHERE ") + FILTER);
  if (!total_st) return total_st.failure();
  bind_filter(*total_st);
  auto total = count(*total_st);
  if (!total) return total.failure();
  // The id breaks ties between equal start times; without it rows could repeat or vanish between
  // pages.
  auto items_st = c.prepare(std::string("SELECT snapshot FROM task_history_run WHERE ") + FILTER +
                            " ORDER BY started_at DESC,id DESC LIMIT ?6 OFFSET ?7");
  if (!items_st) return items_st.failure();
  bind_filter(*items_st);
  items_st->bind(6, limit).bind(7, offset);
  Json items = Json::array();
  for (;;) {
    auto row = items_st->step();
    if (!row) return row.failure();
    if (!*row) break;
    auto snapshot = parse_snapshot(items_st->text(0));
    // One stored text that does not parse fails the whole list instead of being skipped.
    if (!snapshot) return snapshot.failure();
    items.push_back(std::move(*snapshot));
  }
  auto unread_st = c.prepare(UNREAD_COUNT);
  if (!unread_st) return unread_st.failure();
  unread_st->bind(1, scope);
  auto unread = count(*unread_st);
  if (!unread) return unread.failure();
  Json reply = Json::object();
  reply["items"] = std::move(items);
  reply["total"] = *total;
  reply["unread"] = *unread;
  return reply;
}

// An unknown id is no error: the reply is JSON null.
Result<Json> task_history_get(AliasDb& db, const std::string& scope, const std::string& id) {
  if (!scope_valid(scope)) return fail(SCOPE_INVALID_TEXT);
  auto lock = rpa::lock_db(db, TASK_HISTORY_LOCKED_TEXT);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare("SELECT snapshot FROM task_history_run WHERE scope=?1 AND id=?2");
  if (!st) return st.failure();
  st->bind(1, scope).bind(2, id);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return Json(nullptr);
  return parse_snapshot(st->text(0));
}

// Stamps the scope's finished tasks, including those already read, whose earlier time is replaced.
// It picks rows by the same status test as UNREAD_COUNT; a read_at of 0 would leave them counted
// as unread.
Result<Json> task_history_mark_read(AliasDb& db, const std::string& scope, std::int64_t read_at) {
  if (!scope_valid(scope)) return fail(SCOPE_INVALID_TEXT);
  auto lock = rpa::lock_db(db, TASK_HISTORY_LOCKED_TEXT);
  if (!lock) return lock.failure();
  if (auto r = rpa::run(**lock,
                        "UPDATE task_history_run SET snapshot=json_set(snapshot,'$.readAt',?2) "
                        "WHERE scope=?1 AND status NOT IN ('running','paused')",
                        scope, read_at);
      !r)
    return r.failure();
  return Json(nullptr);
}

}  // namespace vornale
