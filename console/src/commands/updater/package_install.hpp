#pragma once
// Installing an update package on Linux: the package is a ZIP of the whole install folder (the program,
// `resources/` and the install marker). It is downloaded into a private staging folder beside the install
// folder (same file system), unpacked there only after its signature verified, and swapped in with one
// rename; the old folder stays beside it as "<folder>.previous".
#include "support/result.hpp"

#include <filesystem>

namespace vornale {

// The refusal of a folder without the marker (a build tree, say); the folder follows in brackets.
inline constexpr const char* NOT_AN_INSTALL_FOLDER_TEXT = "当前程序不在可替换的安装目录中";

// The install folder may be replaced: it holds the marker, and its parent and itself can be written.
Result<void> check_install_folder(const std::filesystem::path& folder);

// A new private (0700) staging folder beside the install folder.
Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& install_folder);

// Unpacks the archive into `into` (created here), refusing absolute names, "..", links and special files.
// The unpacked tree must hold the install marker at its top.
Result<void> unpack_package(const std::filesystem::path& zip, const std::filesystem::path& into);

// Swaps the unpacked tree in place of the install folder; the old folder becomes "<folder>.previous"
// (an older one there is removed).
Result<void> swap_in_package(const std::filesystem::path& unpacked, const std::filesystem::path& install_folder);

}  // namespace vornale
