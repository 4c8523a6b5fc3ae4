#pragma once
// The interface's files as compiled-in constant data: brotli-compressed contents keyed by URL path
// ("/index.html", "/assets/x-1a2b.js"), placed by a hash fixed at build time, plus the scripts' digests.
#include <cstdint>
#include <span>
#include <string_view>

namespace vornale {

struct AssetEntry {
  std::string_view key;   // empty for an unused slot
  std::string_view data;  // brotli-compressed bytes
  std::size_t size = 0;   // the file's size once decompressed
};

struct AssetTable {
  std::span<const AssetEntry> slots;  // a power of two in size
  std::uint32_t seed = 0;
  std::span<const std::string_view> script_digests;  // "'sha256-<base64>'" per script file
  std::span<const std::string_view> inline_script_digests;  // per page; empty in this build

  // The entry of that exact key, or null. One hash, one comparison.
  const AssetEntry* find(std::string_view key) const;
};

// The slot hash shared by the generator and the lookup: FNV-1a (32 bits) started from the seed.
constexpr std::uint32_t asset_slot_hash(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The table generated from the built interface.
const AssetTable& embedded_assets();

}  // namespace vornale
