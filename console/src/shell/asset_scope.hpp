#pragma once
// The folders whose files pages may load through the asset file-source URL. Granted at run time; every
// path is made canonical (symbolic links resolved, "." and ".." removed) before it is compared, so neither
// ".." nor a link inside a granted folder reaches outside it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace vornale {

class AssetScope {
 public:
  // Grants a folder (and everything below it). A folder that does not exist is not granted.
  bool allow_directory(const std::filesystem::path& dir);

  // The canonical path of the file to serve, or nothing when it lies outside every granted folder, does not
  // exist or is not a regular file.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> allowed_;  // canonical
};

}  // namespace vornale
