#pragma once
// Finding a model pack's display.json in the ZIP archive held in memory, with the archive's limits: at most
// 20,000 entries, no unsafe entry names before the match, a display.json of at most 2 MiB.
#include "support/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::size_t PACK_MAX_ENTRIES = 20000;
inline constexpr std::uint64_t DISPLAY_JSON_MAX = 2 * 1024 * 1024;

// The entry name escapes its folder: absolute, or more ".." than folders before them.
bool is_unsafe_entry_name(std::string_view name);

// The bytes of the first entry whose name, with "\" as "/" and ASCII lower-cased, ends with display.json.
Result<std::string> read_pack_display_json(std::string_view zip_bytes);

}  // namespace vornale
