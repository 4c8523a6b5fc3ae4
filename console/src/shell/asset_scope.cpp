/*
 * Keeps the list of granted folders and checks each requested file against it. Both sides are made
 * canonical first, and the mutex guards only the list, so no file system call runs while it is
 * held.
 */
#include "shell/asset_scope.hpp"

#include <algorithm>

namespace vornale {

namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& dir, const fs::path& file) {
  // Component-wise: "/data/drive" must not admit "/data/drive-other/x".
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // the trailing empty element of "/a/b/"
    // A file path that runs out first lies above the folder, not in it.
    if (f == file.end() || *d != *f) return false;
  }
  return true;
}

}  // namespace

bool AssetScope::allow_directory(const fs::path& dir) {
  std::error_code ec;
  if (!dir.is_absolute()) return false;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(canonical, ec)) return false;
  std::lock_guard lock(mutex_);
  // Granting the same folder again adds no second entry but still succeeds.
  if (std::find(allowed_.begin(), allowed_.end(), canonical) == allowed_.end()) allowed_.push_back(canonical);
  return true;
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const fs::path& dir : allowed_) {
    // Callers should open this path rather than the requested one, since this is the one that was
    // checked.
    if (is_within(dir, canonical)) return canonical;
  }
  return std::nullopt;
}

}  // namespace vornale
