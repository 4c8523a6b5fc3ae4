/*
 * Indexes a compiled resource table and resolves resource ids to values on demand. parse keeps the
 * bytes and notes only where the type chunks lie, grouped by package and type; entries are decoded
 * later, in lookup, which compares the configurations that define the id. text_of calls lookup
 * repeatedly to follow references and then formats the result with the table's global strings.
 * Structural damage makes parse fail, but a damaged entry only drops that configuration from a
 * lookup.
 */
#include "commands/cloud_drive/android_resource_table.hpp"

namespace vornale {

using namespace android_res;

namespace {

// Bounds the chain, so references that point at each other cannot loop forever.
constexpr int MAX_REFERENCE_STEPS = 8;
constexpr std::uint16_t ENTRY_COMPLEX = 0x0001;
constexpr std::uint8_t TYPE_SPARSE = 0x01;

// The entry offset of `index` in a type chunk, dense or sparse; nullopt when the configuration has no such entry.
std::optional<std::uint32_t> entry_offset(std::string_view chunk, std::uint16_t header_size, bool sparse,
                                          std::uint32_t count, std::uint32_t index) {
  if (!sparse) {
    if (index >= count) return std::nullopt;
    // Dense chunks hold one 32-bit offset per index right after the header, with NO_INDEX marking
    // a gap.
    auto off = u32_at(chunk, header_size + 4 * static_cast<std::size_t>(index));
    if (!off || *off == NO_INDEX) return std::nullopt;
    return off;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    // Sparse chunks hold pairs of 16-bit index and offset, the offset in units of four bytes: a
    // stored 3 means byte 12.
    auto idx = u16_at(chunk, header_size + 4 * static_cast<std::size_t>(i));
    auto off = u16_at(chunk, header_size + 4 * static_cast<std::size_t>(i) + 2);
    if (!idx || !off) return std::nullopt;
    if (*idx == index) return static_cast<std::uint32_t>(*off) * 4;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResourceTable> ResourceTable::parse(std::string bytes) {
  ResourceTable t;
  t.bytes_ = std::move(bytes);
  const std::string_view all = t.bytes_;
  auto table = chunk_at(all, 0);
  if (!table || table->type != TABLE_TYPE) return std::nullopt;
  const std::string_view b = all.substr(0, table->size);
  bool have_strings = false;
  for (std::size_t at = table->header_size; at < b.size();) {
    auto chunk = chunk_at(b, at);
    if (!chunk) return std::nullopt;
    const std::string_view body = b.substr(at, chunk->size);
    if (chunk->type == STRING_POOL_TYPE && !have_strings) {
      auto pool = StringPool::parse(body);
      if (!pool) return std::nullopt;
      t.strings_ = std::move(*pool);
      have_strings = true;
    } else if (chunk->type == TABLE_PACKAGE_TYPE) {
      auto package_id = u32_at(body, 8);
      if (!package_id) return std::nullopt;
      for (std::size_t in = chunk->header_size; in < body.size();) {
        auto inner = chunk_at(body, in);
        if (!inner) return std::nullopt;
        // Other chunks in the package are stepped over, including its own string pools, so
        // strings_ stays the table's global pool.
        if (inner->type == TABLE_TYPE_TYPE) {
          auto type_id = u8_at(body, in + 8);
          if (!type_id) return std::nullopt;
          // Package 0x7F and type 2 share the key 0x7F02, and each configuration appends its
          // chunk. Positions are kept as offsets from the table's start, not as views, so they
          // stay right when the table object is moved.
          t.types_[(*package_id & 0xFF) << 8 | *type_id].emplace_back(at + in, inner->size);
        }
        in += inner->size;
      }
    }
    at += chunk->size;
  }
  if (!have_strings) return std::nullopt;
  return t;
}

std::optional<TypedValue> ResourceTable::lookup(std::uint32_t id) const {
  // Splits the id the way parse built its keys: 0x7F020003 looks under 0x7F02 for entry 3.
  auto it = types_.find((id >> 24) << 8 | (id >> 16 & 0xFF));
  if (it == types_.end()) return std::nullopt;
  const std::uint32_t index = id & 0xFFFF;
  std::optional<TypedValue> best;
  int best_rank = -1;
  for (const auto& [offset, size] : it->second) {
    const std::string_view chunk = std::string_view(bytes_).substr(offset, size);
    auto head = chunk_at(chunk, 0);
    auto flags = u8_at(chunk, 9);
    auto count = u32_at(chunk, 12), entries = u32_at(chunk, 16);
    // The configuration begins at byte 20 of the chunk, which puts its language at 28 and its
    // density at 34.
    auto language = u16_at(chunk, 28), density = u16_at(chunk, 34);
    if (!head || !flags || !count || !entries || !language || !density) continue;
    auto off = entry_offset(chunk, head->header_size, (*flags & TYPE_SPARSE) != 0, *count, index);
    if (!off) continue;
    const std::size_t entry = static_cast<std::size_t>(*entries) + *off;
    auto entry_size = u16_at(chunk, entry), entry_flags = u16_at(chunk, entry + 2);
    // A complex entry holds a map of values instead of a single one, so it cannot answer a lookup.
    if (!entry_size || !entry_flags || (*entry_flags & ENTRY_COMPLEX)) continue;
    // The value follows the entry's own `entry_size` bytes, with its type in byte 3 and its data
    // from byte 4.
    auto type = u8_at(chunk, entry + *entry_size + 3);
    auto data = u32_at(chunk, entry + *entry_size + 4);
    if (!type || !data) continue;
    // 1 << 17 exceeds any 16-bit density, so having no language outweighs density: 131072 + 160
    // beats a language-specific 640.
    const int rank = (*language == 0 ? 1 << 17 : 0) + *density;
    // The strict comparison keeps the first chunk when ranks are equal.
    if (rank > best_rank) {
      best_rank = rank;
      best = TypedValue{*type, *data};
    }
  }
  return best;
}

std::string ResourceTable::text_of(const TypedValue& v) const {
  TypedValue cur = v;
  for (int step = 0; step < MAX_REFERENCE_STEPS && cur.type == VALUE_REFERENCE; ++step) {
    auto next = lookup(cur.data);
    // `cur` stays the last reference reached, which is then printed as such; the same happens when
    // the steps run out.
    if (!next) break;
    cur = *next;
  }
  return raw_value_text(cur, &strings_);
}

}  // namespace vornale
