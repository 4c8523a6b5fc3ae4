#pragma once
// The files the downloads in progress are saved to. Each name is reserved by creating its file exclusively
// before the download is told to write there, so two downloads decided at one moment never share a name. Used on
// the main thread only.
#include "support/result.hpp"

#include <filesystem>
#include <set>
#include <string_view>

namespace vornale {

class DownloadReservations {
 public:
  // Creates `folder` when it is missing and reserves a free name for `suggested` in it (named as
  // download_destination names it) by creating that file, empty. Fails with the reason when the folder cannot be
  // made or no file can be created in it.
  Result<std::filesystem::path> reserve(const std::filesystem::path& folder, std::string_view suggested);

  // The download given `file` has ended. After a failure the reserved file, when it is still empty, is removed.
  void release(const std::filesystem::path& file, bool failed);

 private:
  // Reserved names until their download ends: the downloader deletes the reserved file before it writes its own,
  // and meanwhile the name must not look free to the next download.
  std::set<std::filesystem::path> held_;
};

}  // namespace vornale
