#pragma once
// Bringing local files into the drive: walking the chosen paths, checking the volume's room, and importing each
// file (copy with its SHA-256 digest, media probe, rows). Each import holds the store mutex only for its two
// short database phases; the copy and the probe run without it.
#include "db/drive_state.hpp"
#include "dispatch/channel.hpp"
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* DRIVE_NOTHING_TO_UPLOAD_TEXT = "没有可上传的文件";
inline constexpr int UPLOAD_MAX_DEPTH = 7;
inline constexpr std::size_t UPLOAD_PARALLEL_FILES = 3;
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 256 * 1024;
inline constexpr std::uint64_t UPLOAD_PROGRESS_STEP = 1024 * 1024;

struct UploadOutcome {
  std::optional<std::string> id;
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> category;
  bool duplicate = false;
  std::optional<std::string> error;
};

// "512.0 B", "1.5 GB": one decimal, units up to TB; from_kilobytes starts at KB ("0.5 KB" for 512 bytes).
std::string human_size(std::uint64_t bytes, bool from_kilobytes = false);

// The files below the paths, depth-first from the last path, skipping dot-entries, system junk and folders
// deeper than UPLOAD_MAX_DEPTH.
std::vector<std::filesystem::path> collect_upload_files(const std::vector<std::string>& paths);

// One file, start to end; blocking. `channel` may be null.
UploadOutcome import_drive_file(DriveState& state, const std::filesystem::path& source, Channel* channel);

// The whole command: the walk, the space check, then up to three imports at once. Blocking. The outcomes come
// in the order the imports finish.
// `free_space` reads the room left on the root's volume (none: unknown, the check passes).
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
Result<std::vector<UploadOutcome>> drive_upload_files(DriveState& state, const std::vector<std::string>& paths,
                                                      Channel* channel, const FreeSpaceProbe& free_space);

// The outcome as the page reads it.
OrderedJson upload_outcome_json(const UploadOutcome& o);

}  // namespace vornale
