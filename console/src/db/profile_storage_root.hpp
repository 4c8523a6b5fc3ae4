#pragma once
// Reporting and moving the profile library's storage root.
#include "db/alias_db.hpp"
#include "db/profile_store.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* PROFILE_ROOT_EMPTY_TEXT = "存储目录不能为空";
inline constexpr const char* PROFILE_ROOT_RELATIVE_TEXT = "存储目录必须是绝对路径";

// The file copy used to carry the database to the new root (replaceable in tests).
using ProfileFileCopy = std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
Result<void> profile_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Lets the web view load files below a folder; may throw to report a refusal.
using AllowAssetDir = std::function<Result<void>(const std::filesystem::path&)>;

// The current root as text.
Result<std::string> profile_get_config(ProfileLibraryState& library);

// Moves the library to another root and answers the new root text. The root must be absolute: it is stored as
// typed and read at the next start, whose working folder may be another one. The move is all-or-nothing: the old
// database stays in place and in use until the new store is open and the setting names it, so a failure at
// any step leaves the library, and the next start, on the old root with every row.
Result<std::string> profile_set_storage_root(ProfileLibraryState& library, AliasDb& main_db, std::string_view root,
                                             const AllowAssetDir& allow_asset_dir,
                                             const ProfileFileCopy& copy_file = profile_copy_file);

// Whether two paths name the same place component by component (a trailing separator makes no difference).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vornale
