// Command entries of proxy records and groups: each reads its arguments and states, then calls its handler.
#include "commands/families.hpp"
#include "commands/replies.hpp"
#include "commands/vpc/vpc_groups.hpp"
#include "commands/vpc/vpc_records.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

Reply count_answer(const Result<std::int64_t>& r) {
  if (!r) return r.failure();
  return Json(*r);
}

Reply list_vpc_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto group_id = a.get_optional<std::string>("groupId");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_vpc(*db, *group_id));
}

Reply save_vpc_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto record = a.get<VpcRecord>("record");
  if (!a.ok()) return a.failure();
  return ordered_answer(save_vpc(*db, *record));
}

Reply batch_save_vpc_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto records = a.get<std::vector<VpcRecord>>("records");
  if (!a.ok()) return a.failure();
  return count_answer(batch_save_vpc(*db, *records));
}

Reply delete_vpc_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto ids = a.get<std::vector<std::string>>("ids");
  if (!a.ok()) return a.failure();
  return count_answer(delete_vpc(*db, *ids));
}

Reply list_vpc_groups_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_vpc_groups(*db));
}

Reply save_vpc_group_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("id");
  auto name = a.get<std::string>("name");
  if (!a.ok()) return a.failure();
  return ordered_answer(save_vpc_group(*db, *id, *name));
}

Reply delete_vpc_group_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("id");
  if (!a.ok()) return a.failure();
  return null_answer(delete_vpc_group(*db, *id));
}

// The commands that talk to the Secret Service run on a blocking worker: one write takes ~150 ms with
// gnome-keyring, so a batch of thousands of records (or a listing of as many) would freeze the window.
constexpr std::array ROWS = {
    worker_sync_command("list_vpc", BOX_DIRECTORY, list_vpc_entry),
    worker_sync_command("save_vpc", BOX_DIRECTORY, save_vpc_entry),
    worker_sync_command("batch_save_vpc", BOX_DIRECTORY, batch_save_vpc_entry),
    sync_command("delete_vpc", BOX_DIRECTORY, delete_vpc_entry),
    sync_command("list_vpc_groups", BOX_DIRECTORY, list_vpc_groups_entry),
    sync_command("save_vpc_group", BOX_DIRECTORY, save_vpc_group_entry),
    sync_command("delete_vpc_group", BOX_DIRECTORY, delete_vpc_group_entry),
};

}  // namespace

std::span<const CommandRow> vpc_commands() { return ROWS; }

}  // namespace vornale
