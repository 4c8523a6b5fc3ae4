#pragma once
// Reaching what a stored path names below the profile library's root without following a symbolic link on the
// way. The database may come from elsewhere (a moved or restored root), so its paths are never trusted, and a
// link inside the library (a folder brought in from elsewhere may hold one) leads out of it: a path through one
// is treated as a path from elsewhere. The root itself is opened as configured, links and all.
#include "support/child_process.hpp"  // UniqueFd

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct EntryBeneath {
  UniqueFd folder;   // the folder holding the entry, reached from the root through real folders only
  std::string name;  // the entry's name in that folder: never empty, "." or ".."
};

// The folder holding the last component of relative, opened for reading, and that component's name. None when
// relative is not a path below the root (empty, absolute, climbing above the root with "..", holding a NUL
// byte, or ending in "/", "." or ".." so that it names a folder), or when a component on the way is a link,
// is missing or is not a folder. The entry itself is not looked at: it may be missing or be a link.
std::optional<EntryBeneath> entry_beneath_root(const std::filesystem::path& root, std::string_view relative);

// A folder below the root, opened for reading, reached as above, the folder itself not being a link either;
// an empty descriptor otherwise.
UniqueFd folder_beneath_root(const std::filesystem::path& root, std::string_view relative);

// A sub-folder of an opened folder, opened for reading unless it is a link or not a folder.
UniqueFd subfolder_no_link(int folder, const char* name);

}  // namespace vornale
