#pragma once
// The desktop's file facilities through GIO: the default application for a file, the file manager's
// selection of an item (org.freedesktop.FileManager1) and the freedesktop Trash. Blocking; failures carry the
// desktop's own description.
#include "support/result.hpp"

#include <filesystem>

namespace vornale {

// Starts the default application for the file's type; returns once it is launched.
Result<void> open_with_default_app(const std::filesystem::path& file);

// Shows the item selected in the desktop's file manager.
Result<void> show_in_file_manager(const std::filesystem::path& canonical);

// Moves the item (made canonical first) to the user's Trash.
Result<void> move_to_trash(const std::filesystem::path& file);

}  // namespace vornale
