// The box records' command entries: each reads its arguments and states, then calls its handler.
#include "commands/families.hpp"
#include "commands/hosts/host_records.hpp"
#include "commands/replies.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

Reply calc_host_ports_entry(Args& a) {
  auto index = a.get<std::int64_t>("index");
  auto with_direct = a.get_optional<bool>("withDirect");
  // One check covers both reads above: the values are dereferenced only once every argument was
  // read without failure, and the other entries keep this order too.
  if (!a.ok()) return a.failure();
  // withDirect has two layers: the read itself, then whether the caller gave a value; when left
  // out it counts as false.
  return ordered_reply(calc_host_ports(*index, with_direct->value_or(false)));
}

Reply list_hosts_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_hosts(*db));
}

Reply upsert_host_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto host = a.get<HostConfig>("host");
  if (!a.ok()) return a.failure();
  return null_answer(upsert_host(*db, *host));
}

Reply delete_host_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("id");
  if (!a.ok()) return a.failure();
  return null_answer(delete_host(*db, *id));
}

constexpr std::array ROWS = {
    sync_command("calc_host_ports", BOX_DIRECTORY, calc_host_ports_entry),
    sync_command("list_hosts", BOX_DIRECTORY, list_hosts_entry),
    sync_command("upsert_host", BOX_DIRECTORY, upsert_host_entry),
    sync_command("delete_host", BOX_DIRECTORY, delete_host_entry),
};

}  // namespace

// ROWS has static storage, so the span stays valid for the whole run and callers need not copy the
// rows.
std::span<const CommandRow> hosts_commands() { return ROWS; }

}  // namespace vornale
