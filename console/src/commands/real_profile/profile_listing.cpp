/*
 * Answers the library page's reads, each under the library lock for its whole run. For a list, the
 * query becomes a set of conditions with their parameters, and that same set drives both the total
 * and the page, so the two agree. User text reaches SQL only as bound parameters, while sort and
 * direction choose between fixed texts. The bucket counts are gathered apart from this, but share
 * the seven-day condition and the version range with the list filter.
 */
#include "commands/real_profile/profile_listing.hpp"

#include "commands/real_profile/profile_record.hpp"
#include "db/text_trim.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <variant>
#include <vector>

namespace vornale {

namespace {

// Compares texts, so last_used_at has to be local time in SQLite's own datetime format. The NOT
// NULL part makes a never-used row give 0 instead of NULL when the statistics sum this expression.
constexpr const char* RECENT7_CONDITION =
    "last_used_at IS NOT NULL AND last_used_at >= datetime('now','localtime','-7 days')";

using Param = std::variant<std::string, std::int64_t>;

// Placeholders are bound by position, so parameters must be added in the order in which their
// question marks appear in the conditions.
struct Where {
  std::vector<std::string> conditions;
  std::vector<Param> params;
  std::string clause() const {
    std::string out;
    // Two conditions give " WHERE enabled = 1 AND kind = ?". The leading space matters because the
    // clause is joined straight onto the table name, and a condition containing OR needs its own
    // parentheses.
    for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
  }
};

// The version of an "and<digits>" bucket when it lies from 1 to 99, else none.
std::optional<std::int64_t> bucket_version(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap also keeps a long run of digits from overflowing: from 1000 the next step is at most
    // 10009 and drops back to 1000.
    v = std::min<std::int64_t>(v * 10 + (c - '0'), 1000);  // anything past 99 is out of range anyway
  }
  if (v < 1 || v > 99) return std::nullopt;
  return v;
}

// Adds at most one condition. A bucket that matches no branch adds none, just like "all".
void add_bucket(Where& w, const std::string& bucket) {
  const std::string_view b(bucket);
  if (b == "all") return;
  if (b == "v2_param" || b == "v3_pack") {
    w.conditions.emplace_back("kind = ?");
    w.params.emplace_back(bucket);
  } else if (b.rfind("and", 0) == 0) {
    if (auto v = bucket_version(b.substr(3))) {
      w.conditions.emplace_back("kind = 'v3_pack' AND android_ver = ?");
      w.params.emplace_back(*v);
    } else {
      // An unusable version, as in "and0" or "android", must give an empty list; without this
      // condition the filter would vanish and all kinds would be listed.
      w.conditions.emplace_back("0 = 1");
    }
  } else if (b == "unused") {
    w.conditions.emplace_back("use_count = 0");
  } else if (b == "recent7") {
    w.conditions.emplace_back(RECENT7_CONDITION);
  } else if (b.rfind("tag:", 0) == 0) {
    // Tags are stored as JSON text, so the quotes make this a whole-tag match: "game" is found in
    // ["game"] but not in ["games"].
    w.conditions.emplace_back("instr(tags, ?) > 0");
    w.params.emplace_back("\"" + std::string(b.substr(4)) + "\"");
  }
}

Where list_where(const ListQuery& q) {
  Where w;
  if (!q.include_disabled.value_or(false)) w.conditions.emplace_back("enabled = 1");
  add_bucket(w, q.bucket.value_or("all"));
  if (q.only_generated.value_or(false)) w.conditions.emplace_back("field_sources LIKE '%\"generated\"%'");
  const std::string keyword(trim_unicode_space(q.keyword.value_or("")));
  if (!keyword.empty()) {
    w.conditions.emplace_back(
        "(name LIKE ? OR model LIKE ? OR brand LIKE ? OR note LIKE ? OR source_device LIKE ? OR tags LIKE ?)");
    // One copy of the pattern for each of the six question marks above; another column needs
    // another copy.
    for (int i = 0; i < 6; ++i) w.params.emplace_back("%" + keyword + "%");
  }
  return w;
}

// The direction word is always one of the two fixed texts, never taken from the argument.
std::string order_clause(const std::string& sort, const std::optional<std::string>& dir) {
  const bool by_name = sort == "name";
  // Names run upwards unless dir is exactly "desc"; the other sorts run downwards unless it is
  // exactly "asc".
  const char* direction = by_name ? (dir == "desc" ? "DESC" : "ASC") : (dir == "asc" ? "ASC" : "DESC");
  const std::string d(direction);
  // The id breaks ties here and in the other sorts, so rows with equal keys keep one order and
  // don't repeat or go missing between pages.
  if (by_name) return "ORDER BY name " + d + ", id ASC";
  if (sort == "createdAt") return "ORDER BY created_at " + d + ", id ASC";
  // SQLite treats NULL as the smallest value, so the first key is needed to keep never-used
  // profiles last in both directions.
  if (sort == "lastUsedAt") return "ORDER BY (last_used_at IS NULL) ASC, last_used_at " + d + ", id ASC";
  return "ORDER BY use_count " + d + ", id ASC";
}

// Returns the first position still free: after three parameters it is 4, where profile_list binds
// the limit.
int bind_all(sqlite::Statement& st, const std::vector<Param>& params) {
  int i = 1;
  for (const auto& p : params) {
    std::visit([&](const auto& v) { st.bind(i, v); }, p);
    ++i;
  }
  return i;
}

Result<std::int64_t> count_of(sqlite::Connection& db, const std::string& sql, const std::vector<Param>& params) {
  auto st = db.prepare(sql);
  if (!st) return st.failure();
  bind_all(*st, params);
  auto row = st->step();
  if (!row) return row.failure();
  return *row ? st->integer(0) : 0;
}

}  // namespace

Result<OrderedJson> profile_list(ProfileLibraryState& library, const std::optional<ListQuery>& query) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  const ListQuery q = query.value_or(ListQuery{});
  // Built once and used for both statements below.
  const Where w = list_where(q);
  const std::string where = w.clause();

  auto total = count_of(db, "SELECT COUNT(*) FROM real_profile" + where, w.params);
  if (!total) return total.failure();

  // Page 3 with a size of 50 skips (3 - 1) * 50 = 100 rows. Both numbers are at least 1, so the
  // offset is never negative and the division below is never by zero.
  const std::int64_t page = std::max<std::int64_t>(q.page.value_or(1), 1);
  const std::int64_t page_size =
      std::clamp<std::int64_t>(q.page_size.value_or(PROFILE_PAGE_SIZE_DEFAULT), 1, PROFILE_PAGE_SIZE_MAX);
  // A page far beyond the last one gives an empty list; the offset saturates instead of overflowing.
  const std::int64_t offset = (page - 1) > INT64_MAX / page_size ? INT64_MAX : (page - 1) * page_size;

  std::string select = "SELECT ";
  select += PROFILE_SELECT_COLUMNS;
  select += " FROM real_profile";
  select += where;
  select += " ";
  select += order_clause(q.sort.value_or("useCount"), q.dir);
  select += " LIMIT ? OFFSET ?";
  auto st = db.prepare(select);
  if (!st) return st.failure();
  // LIMIT and OFFSET stand last in the SQL, so they take the two positions after the filter's
  // parameters.
  const int next = bind_all(*st, w.params);
  st->bind(next, page_size);
  st->bind(next + 1, offset);
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    auto profile = profile_row_read(*st);
    // One row that can't be read fails the whole call; no partial list is returned.
    if (!profile) return profile.failure();
    list.push_back(std::move(*profile));
  }
  OrderedJson reply = OrderedJson::object();
  reply["list"] = std::move(list);
  reply["total"] = *total;
  reply["page"] = page;
  reply["pageSize"] = page_size;
  return reply;
}

// With enabled groups of 5 packs for version 14, 2 for version 13 and 4 parameter sets, this
// reports all 11, v2_param 4, v3_pack 7, and14 5 and and13 2.
Result<OrderedJson> profile_bucket_stats(ProfileLibraryState& library) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  std::int64_t all = 0;
  std::int64_t v2 = 0;
  std::int64_t v3 = 0;
  std::int64_t unused = 0;
  std::int64_t recent = 0;
  std::map<std::int64_t, std::int64_t, std::greater<>> versions;
  // Versions come from every pack, enabled or not: a version whose packs are all disabled still shows, at 0.
  auto found = db.prepare("SELECT DISTINCT android_ver FROM real_profile WHERE kind = 'v3_pack'");
  if (!found) return found.failure();
  for (;;) {
    auto row = found->step();
    if (!row) return row.failure();
    if (!*row) break;
    if (found->column_type(0) != SQLITE_INTEGER) continue;
    const std::int64_t v = found->integer(0);
    // The same range as bucket_version, so each version key reported here is one the list filter
    // accepts.
    if (v >= 1 && v <= 99) versions.emplace(v, 0);
  }
  // Every count from one pass over one index (a count per bucket made the page wait for a dozen full scans).
  auto st = db.prepare(std::string("SELECT kind, android_ver, COUNT(*), SUM(use_count = 0), SUM(") + RECENT7_CONDITION +
                       ") FROM real_profile WHERE enabled = 1 GROUP BY kind, android_ver");
  if (!st) return st.failure();
  for (;;) {
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) break;
    const std::string kind = st->text(0);
    const std::int64_t n = st->integer(2);
    // Added before the kind is looked at, so these three totals cover rows of any kind.
    all += n;
    unused += st->integer(3);
    recent += st->integer(4);
    if (kind == "v2_param") v2 += n;
    if (kind != "v3_pack") continue;
    v3 += n;
    if (st->column_type(1) != SQLITE_INTEGER) continue;
    // A pack with a version outside 1 to 99 is in no version bucket but still counts under
    // v3_pack, so the version counts can add up to less.
    if (auto it = versions.find(st->integer(1)); it != versions.end()) it->second += n;
  }
  OrderedJson out = OrderedJson::array();
  auto add = [&](const std::string& key, std::int64_t n) { out.push_back(OrderedJson{{"key", key}, {"count", n}}); };
  add("all", all);
  add("v2_param", v2);
  add("v3_pack", v3);
  for (const auto& [v, n] : versions) add("and" + std::to_string(v), n);
  add("unused", unused);
  add("recent7", recent);
  return out;
}

Result<OrderedJson> profile_get(ProfileLibraryState& library, const std::string& id) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  auto profile = profile_load((*lock)->db, id);
  if (!profile) return profile.failure();
  // A failed read has already returned above; an unknown id is a normal answer and becomes null.
  return *profile ? std::move(**profile) : OrderedJson(nullptr);
}

}  // namespace vornale
