/*
 * Reads and writes the slot rows of device_slot_state, each function holding the database lock
 * from before its statement is prepared until it returns. The two are tied by one convention: an
 * empty use_ip means no address, so the writer stores empty text and the list leaves such rows
 * out.
 */
#include "commands/aliases/slot_states.hpp"

#include "db/row_read.hpp"

namespace vornale {

Result<OrderedJson> list_slot_states(AliasDb& db, const std::string& host) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  // Both tests are needed: one drops null addresses, the other the empty text written by
  // set_slot_use_ip.
  auto st = (*lock)->prepare(
      "SELECT host, index_num, container_name, use_ip FROM device_slot_state "
      "WHERE host = ?1 AND use_ip IS NOT NULL AND use_ip <> ''");
  if (!st) return st.failure();
  st->bind(1, host);
  OrderedJson out = OrderedJson::array();
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    auto host_text = required_text(*st, 0, "host");
    if (!host_text) return host_text.failure();
    auto index = required_integer(*st, 1, "index_num");
    if (!index) return index.failure();
    OrderedJson s = OrderedJson::object();
    s["host"] = *host_text;
    s["indexNum"] = *index;
    // The container name may be null and is sent as null, while a missing host or index fails the
    // listing.
    const auto container = st->text_or_null(2);
    s["containerName"] = container ? OrderedJson(*container) : OrderedJson(nullptr);
    // Needs no null check, since the WHERE clause has already excluded null.
    s["useIp"] = st->text(3);
    out.push_back(std::move(s));
    return {};
  });
  if (!rows_read) return rows_read.failure();
  return out;
}

Result<void> set_slot_use_ip(AliasDb& db, const std::string& host, std::int64_t index_num,
                             const std::string& container_name, const std::optional<std::string>& use_ip) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  // The conflict target needs a unique key over (host, index_num). Clearing an address keeps the
  // row: host "a", slot 3 with no address still updates the container name and time.
  auto st = (*lock)->prepare(
      "INSERT INTO device_slot_state (host, index_num, container_name, use_ip, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
      "ON CONFLICT(host, index_num) DO UPDATE SET container_name = excluded.container_name, "
      "use_ip = excluded.use_ip, updated_at = excluded.updated_at");
  if (!st) return st.failure();
  st->bind(1, host).bind(2, index_num).bind(3, container_name).bind(4, use_ip.value_or(""));
  return st->run();
}

}  // namespace vornale
