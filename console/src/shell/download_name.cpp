#include "shell/download_name.hpp"

#include <string>
#include <system_error>

namespace vornale {

namespace {

bool taken(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested) {
  std::string name(suggested);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::filesystem::path file(name);
  std::filesystem::path target = folder / file;
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  for (unsigned n = 1; taken(target); ++n) target = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  return target;
}

}  // namespace vornale
