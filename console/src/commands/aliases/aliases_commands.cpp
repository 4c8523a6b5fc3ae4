// Command entries of instance aliases, remarks and slot states: each reads its arguments and states, then
// calls its handler.
#include "commands/aliases/device_names.hpp"
#include "commands/aliases/slot_states.hpp"
#include "commands/families.hpp"
#include "commands/replies.hpp"

#include <array>

namespace vornale {

namespace {

// Every row in ROWS passes this same value.
constexpr std::uint8_t BOX_DIRECTORY = 6;

// The state read is checked through a.ok() before `*db` is dereferenced; the other entries follow
// the same pattern of reading everything, checking once, then calling.
Reply list_device_aliases_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_device_aliases(*db));
}

// Arguments go on untouched: trimming and the blank checks are done by set_device_alias, so a
// blank name passes this entry and is refused there.
Reply set_device_alias_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("containerId");
  auto name = a.get<std::string>("name");
  if (!a.ok()) return a.failure();
  return ordered_answer(set_device_alias(*db, *id, *name));
}

// The handler yields Result<void>, which has no value to send, hence null_answer instead of
// ordered_answer.
Reply delete_device_alias_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("containerId");
  if (!a.ok()) return a.failure();
  return null_answer(delete_device_alias(*db, *id));
}

Reply list_device_remarks_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_device_remarks(*db));
}

Reply set_device_remark_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("containerId");
  auto remark = a.get<std::string>("remark");
  if (!a.ok()) return a.failure();
  return ordered_answer(set_device_remark(*db, *id, *remark));
}

// Looks the same as the alias deletion, but its handler trims the id and refuses a blank one,
// while delete_device_alias uses the id as it came.
Reply delete_device_remark_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("containerId");
  if (!a.ok()) return a.failure();
  return null_answer(delete_device_remark(*db, *id));
}

Reply list_slot_states_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto host = a.get<std::string>("host");
  if (!a.ok()) return a.failure();
  return ordered_answer(list_slot_states(*db, *host));
}

// Host and index together name the slot, so a second call with the same pair overwrites the
// container name and address of the first.
Reply set_slot_use_ip_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto host = a.get<std::string>("host");
  auto index = a.get<std::int64_t>("indexNum");
  auto container = a.get<std::string>("containerName");
  // The address is the one argument here that may be left out; set_slot_use_ip takes it as an
  // optional and turns a missing one into empty text.
  auto use_ip = a.get_optional<std::string>("useIp");
  if (!a.ok()) return a.failure();
  return null_answer(set_slot_use_ip(*db, *host, *index, *container, *use_ip));
}

// Each row ties a command name to its entry. The entries answer directly rather than as
// coroutines, which is why they are listed with sync_command.
constexpr std::array ROWS = {
    sync_command("list_device_aliases", BOX_DIRECTORY, list_device_aliases_entry),
    sync_command("set_device_alias", BOX_DIRECTORY, set_device_alias_entry),
    sync_command("delete_device_alias", BOX_DIRECTORY, delete_device_alias_entry),
    sync_command("list_device_remarks", BOX_DIRECTORY, list_device_remarks_entry),
    sync_command("set_device_remark", BOX_DIRECTORY, set_device_remark_entry),
    sync_command("delete_device_remark", BOX_DIRECTORY, delete_device_remark_entry),
    sync_command("list_slot_states", BOX_DIRECTORY, list_slot_states_entry),
    sync_command("set_slot_use_ip", BOX_DIRECTORY, set_slot_use_ip_entry),
};

}  // namespace

// The span refers to ROWS, which has static storage, so callers may keep it without copying.
std::span<const CommandRow> aliases_commands() { return ROWS; }

}  // namespace vornale
