/*
 * Lists, saves and deletes the local user's proxy groups. Each operation holds the database lock
 * from its first query to its return, so a check and the write that depends on it see the same
 * data. Only records with del_flag '0' count as members, both in the listing and when a delete is
 * refused.
 */
#include "commands/vpc/vpc_groups.hpp"

#include "db/row_read.hpp"
#include "db/text_trim.hpp"

namespace vornale {

std::string vpc_group_not_empty_text(std::int64_t live_records) {
  return "该分组下还有 " + std::to_string(live_records) + " 条线路，请先勾选删除分组下的线路";
}

Result<OrderedJson> list_vpc_groups(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  // The subquery gives a group without live records a count of 0, where an inner join would drop
  // it. The flag is compared as text in qz_vpc but as a number in qz_vpc_group.
  auto st = (*lock)->prepare(
      "SELECT g.id, g.name, (SELECT COUNT(*) FROM qz_vpc v WHERE v.group_id = g.id AND v.del_flag = '0') "
      "FROM qz_vpc_group g WHERE g.user_id = 'local' AND g.del_flag = 0 ORDER BY g.create_date DESC");
  if (!st) return st.failure();
  OrderedJson out = OrderedJson::array();
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    auto id = required_text(*st, 0, "id");
    if (!id) return id.failure();
    auto name = required_text(*st, 1, "name");
    if (!name) return name.failure();
    OrderedJson g = OrderedJson::object();
    g["id"] = *id;
    g["name"] = *name;
    g["ipCount"] = st->integer(2);
    out.push_back(std::move(g));
    return {};
  });
  if (!rows_read) return rows_read.failure();
  return out;
}

Result<OrderedJson> save_vpc_group(AliasDb& db, const std::string& id, const std::string& name) {
  const std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return fail(VPC_GROUP_NAME_EMPTY_TEXT);
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  // Leaving out the group's own id lets it be saved again under its present name. If g1 is named
  // "A", saving g2 as " A " is trimmed to "A" and refused.
  auto taken = (*lock)->prepare(
      "SELECT 1 FROM qz_vpc_group WHERE user_id = 'local' AND del_flag = 0 AND id <> ?1 AND name = ?2 LIMIT 1");
  if (!taken) return taken.failure();
  taken->bind(1, id).bind(2, trimmed);
  auto found = taken->step();
  if (!found) return found.failure();
  if (*found) return fail(VPC_GROUP_NAME_TAKEN_TEXT);
  // A rename leaves create_date alone, so the group keeps its place in the listing.
  auto st = (*lock)->prepare(
      "INSERT INTO qz_vpc_group (id, user_id, name) VALUES (?1, 'local', ?2) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, update_date = datetime('now', 'localtime')");
  if (!st) return st.failure();
  st->bind(1, id).bind(2, trimmed);
  if (auto r = st->run(); !r) return r.failure();
  OrderedJson g = OrderedJson::object();
  g["id"] = id;
  g["name"] = trimmed;
  // Nothing is counted here; list_vpc_groups supplies the figure.
  g["ipCount"] = nullptr;
  return g;
}

Result<void> delete_vpc_group(AliasDb& db, const std::string& id) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto count = (*lock)->prepare("SELECT COUNT(*) FROM qz_vpc WHERE group_id = ?1 AND del_flag = '0'");
  if (!count) return count.failure();
  count->bind(1, id);
  auto row = count->step();
  if (!row) return row.failure();
  // With three live records the delete is refused and the message names 3. Records with another
  // del_flag do not block it and keep their group_id.
  const std::int64_t live = *row ? count->integer(0) : 0;
  if (live > 0) return fail(vpc_group_not_empty_text(live));
  auto del = (*lock)->prepare("DELETE FROM qz_vpc_group WHERE id = ?1");
  if (!del) return del.failure();
  del->bind(1, id);
  return del->run();
}

}  // namespace vornale
