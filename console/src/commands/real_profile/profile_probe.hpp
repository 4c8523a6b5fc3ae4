#pragma once
// What the import dialog learns of each picked file before importing: size, text, and for a ZIP the pack's
// version, model and manifest.
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::uint64_t TEXT_FILE_MAX_BYTES = 8388608;
inline constexpr const char* FILE_MISSING_TEXT = "文件不存在或不可读";

// The whole file as text when it is valid UTF-8 of at most 8 MiB; none otherwise; the system's text when its
// size or its bytes cannot be read.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// The last component of a path as text ("" for none, such as "/" or a path ending in "..").
std::string last_component_text(const std::string& path);

// One ProbeEntry per path, in order. Touches no database.
OrderedJson profile_probe(const std::vector<std::string>& paths);

}  // namespace vornale
