/*
 * Picks a free name for a download by probing the disk, and derives the working file's path from
 * it.
 */
#include "commands/cloud_backup/backup_target.hpp"

#include <sys/stat.h>

namespace vornale {

namespace {

// Follows links, so a dangling link counts as free.
bool exists_followed(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::filesystem::path unique_backup_target(const std::filesystem::path& dir, const std::string& name) {
  const auto first = dir / name;
  if (!exists_followed(first)) return first;
  const auto dot = name.rfind('.');
  // A leading dot is no extension: ".backup" is all stem.
  const bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  if (ends_with(stem, ".tar")) stem.resize(stem.size() - 4);
  std::string ext = has_ext ? name.substr(dot) : std::string();
  // For "a.tar.gz" the stem "a.tar" was cut to "a", so the first candidate is "a (1).tar.gz".
  if (ends_with(name, ".tar.gz")) ext = ".tar.gz";
  for (int n = 1; n <= 999; ++n) {
    auto candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists_followed(candidate)) return candidate;
  }
  return dir / (stem + " (copy)" + ext);
}

std::filesystem::path partial_path_of(const std::filesystem::path& target) {
  // Appends to the whole name; replace_extension would lose ".zip".
  return std::filesystem::path(target.native() + ".part");
}

}  // namespace vornale
