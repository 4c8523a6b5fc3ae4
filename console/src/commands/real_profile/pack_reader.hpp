#pragma once
// Inspection of a profile pack (a ZIP archive): its entries, its Android version and model, within fixed
// budgets. Every entry is opened, so an encrypted or unreadable one fails the inspection.
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::uint64_t PACK_MAX_ENTRIES = 20000;
inline constexpr std::uint64_t PACK_TEXT_BUDGET = 4194304;
inline constexpr std::uint64_t PACK_INNER_BUDGET = 67108864;
inline constexpr std::uint64_t PACK_TEXT_READ_MAX = 262144;
inline constexpr std::size_t PACK_TOP_LEVEL_MAX = 12;
inline constexpr const char* PACK_OPEN_FAILED = "打开机型包失败:";
inline constexpr const char* PACK_NOT_ZIP = "不是有效的 zip:";

struct PackManifest {
  std::int64_t entries = 0;
  std::vector<std::string> top_level;
  std::uint64_t unpacked_bytes = 0;  // saturates
  bool has_props = false;
  bool has_fingerprint = false;
  std::optional<std::string> model;
  std::optional<std::int64_t> android_ver;
};
// The manifest as its record, keys in the record's order (also the stored text's order).
OrderedJson pack_manifest_json(const PackManifest& m);

Result<PackManifest> inspect_pack(const std::filesystem::path& path);

struct PackFindings {
  std::optional<std::int64_t> version;
  std::optional<std::string> model;
};

// "ro.build.version.release" / "android_version" lines (9 to 99) and "ro.product.model" lines.
PackFindings scan_props_text(std::string_view text);
// A cfg.json object's "android_version" (9 to 99, number or text) and "model".
PackFindings read_cfg_json(std::string_view text);
// Two digits after "and", "android_", "android-" or "android" in an entry name (9 to 99).
std::optional<std::int64_t> version_from_entry_names(const std::vector<std::string>& names);
// A relative name that stays inside the archive's root ("\" counts as a separator); no NUL byte.
bool is_safe_entry_name(std::string_view name);

}  // namespace vornale
