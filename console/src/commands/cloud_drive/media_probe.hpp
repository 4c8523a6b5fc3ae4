#pragma once
// Thumbnails and picture sizes of stored drive files (pictures, audio covers, video frames) and the details of
// package files. The probe never fails: whatever goes wrong gives an empty result and no partial thumbnail.
// Blocking; it takes no lock and touches no database.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

struct ProbedApk {
  std::optional<std::string> package_name;
  std::optional<std::string> app_name;
  std::optional<std::string> version_name;
  std::optional<std::string> version_code;
  std::optional<std::string> min_sdk;
  std::optional<std::string> target_sdk;
};

// width, height and thumb_path are all present (a thumbnail was written) or all absent.
struct MediaProbe {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> thumb_path;  // relative to the root, "thumbs/<category>/<id>.<jpg|png>"
  std::optional<ProbedApk> apk;
};

MediaProbe probe_media(const std::filesystem::path& root, const std::filesystem::path& file,
                       const std::string& category, const std::string& id);

}  // namespace vornale
