#include "shell/download_name.hpp"

#include <string>
#include <system_error>

namespace vornale {

namespace {

// A name that cannot be looked up at all (too long, a folder that cannot be searched) counts as free: the download
// then fails when it is written, instead of the search for a free number never ending.
bool taken(const std::filesystem::path& p) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(p, ec).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::set<std::filesystem::path>& held) {
  std::string name(suggested);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::filesystem::path file(name);
  std::filesystem::path target = folder / file;
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  for (unsigned n = 1; held.contains(target) || taken(target); ++n)
    target = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  return target;
}

}  // namespace vornale
