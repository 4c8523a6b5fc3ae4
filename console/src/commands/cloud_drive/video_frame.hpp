#pragma once
// One frame of a video as a JPEG, made by the outside program ffmpeg.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

// A hung ffmpeg is killed after this long and the grab counts as failed.
inline constexpr std::chrono::seconds FFMPEG_GRAB_BOUND{60};

// VORNALE_FFMPEG when it names a regular file; else ffmpeg beside this program, in the usual folders, or on
// PATH. Looked up anew on every call.
std::optional<std::filesystem::path> locate_ffmpeg();

enum class GrabResult { SUCCEEDED, FAILED, NOT_STARTED };

// Seeks to `seek` seconds and writes one frame scaled to 640 pixels wide. Succeeds only when ffmpeg exits 0
// and the output is not empty (it exits 0 without writing when the seek passes the end).
GrabResult grab_video_frame(const std::filesystem::path& ffmpeg, const std::string& seek,
                            const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace vornale
