#pragma once
// Where the running program is installed, recorded once at start, and the restart into whatever is installed
// there now. An update swaps the whole install folder for a new one (the old one kept beside it as
// "<folder>.previous"); /proc/self/exe then names the old file, so a restart must use the recorded path.
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// The file that marks a folder as an install folder that updates may replace (absent from a build tree).
inline constexpr const char* INSTALL_MARKER = ".vornale-install";
inline constexpr const char* PREVIOUS_SUFFIX = ".previous";

struct InstallLocation {
  std::filesystem::path program;  // absolute
  std::filesystem::path folder;   // the program's folder
};

// Records the program's path (first call wins).
void record_install_location(const std::filesystem::path& program);
std::optional<InstallLocation> install_location();

// Swaps two folders of one file system in one step (both names stay taken throughout).
Result<void> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Set by a successful install in this process: a failed restart may then go back to the previous folder.
void note_update_installed();
bool update_installed();

// Replaces the process with the program at the recorded install path, with these arguments. When that fails
// after an install, the previous folder is swapped back and its program started. Returns only when nothing
// could be started.
void restart_installed_program(const std::vector<std::string>& argv);

}  // namespace vornale
