#pragma once
// Where a downloaded package lands: the name itself when free, else "stem (n).ext" for n = 1..999, else
// "stem (copy).ext". ".tar.gz" counts as one extension.
#include <filesystem>
#include <string>

namespace vornale {

std::filesystem::path unique_backup_target(const std::filesystem::path& dir, const std::string& name);

// The working file of a download: the final path with ".part" appended.
std::filesystem::path partial_path_of(const std::filesystem::path& target);

}  // namespace vornale
