#pragma once
// Which container occupies each slot of a box and which address the slot uses, keyed by (box address, slot).
#include "db/alias_db.hpp"
#include "dispatch/ordered_reply.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

// [{host, indexNum, containerName, useIp}] for the slots of `host` whose address is set.
Result<OrderedJson> list_slot_states(AliasDb& db, const std::string& host);

// Records the slot; a null address is stored as the empty text, which clears the slot from the list.
Result<void> set_slot_use_ip(AliasDb& db, const std::string& host, std::int64_t index_num,
                             const std::string& container_name, const std::optional<std::string>& use_ip);

}  // namespace vornale
