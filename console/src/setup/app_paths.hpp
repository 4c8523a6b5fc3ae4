#pragma once
// Where the console keeps its files on Linux, following the XDG base-directory conventions.
#include <filesystem>
#include <optional>

#include "support/xdg_dirs.hpp"

namespace vornale {

inline constexpr const char* APP_IDENTIFIER = "com.vornale.console";
// The identifier earlier installations used; their folder is a sibling of ours.
inline constexpr const char* LEGACY_APP_IDENTIFIER = "com.vornale.desktop";

// $XDG_DATA_HOME (absolute only) or ~/.local/share, then the application identifier.
std::optional<std::filesystem::path> resolve_app_data_dir();

// The sibling folder named after the legacy identifier; none when the folder has no parent.
std::optional<std::filesystem::path> legacy_app_data_dir(const std::filesystem::path& app_data_dir);

// The user's documents folder: $XDG_DOCUMENTS_DIR, else the entry of user-dirs.dirs, else ~/Documents.
std::optional<std::filesystem::path> documents_dir();

}  // namespace vornale
