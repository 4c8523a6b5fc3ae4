#include "shell/asset_table.hpp"

namespace vornale {

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (slots.empty() || key.empty()) return nullptr;
  const AssetEntry& slot = slots[asset_slot_hash(seed, key) & (slots.size() - 1)];
  // Another key may hash to the same slot: only an equal key may hand out its data.
  return slot.key == key ? &slot : nullptr;
}

}  // namespace vornale
