/*
 * Finds an ffmpeg binary and uses it to save one frame of a video as a small picture.
 * locate_ffmpeg tries the environment variable, the program's own folder, fixed places and then
 * PATH; grab_video_frame runs the binary it is given under a time limit and reports a failed start
 * apart from a failed grab.
 */
#include "commands/cloud_drive/video_frame.hpp"

#include "support/child_process.hpp"
#include "support/utf8_lossy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// Follows symlinks. With the error code a missing or unreadable path is simply false, not an
// exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

std::optional<fs::path> own_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

}  // namespace

std::optional<fs::path> locate_ffmpeg() {
  if (const char* env = std::getenv("VORNALE_FFMPEG")) {
    const std::string value = env;
    // Taken only when it is valid UTF-8, which the lossy conversion leaves unchanged, and names a
    // regular file; otherwise the search goes on below.
    if (utf8_lossy(value) == value && is_regular(value)) return fs::path(value);
  }
  std::vector<fs::path> candidates;
  if (auto dir = own_folder()) {
    candidates.push_back(*dir / "ffmpeg");
    candidates.push_back(*dir / "ffmpeg.exe");
  }
  for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    candidates.emplace_back(fixed);
  }
  if (const char* path = std::getenv("PATH")) {
    const std::string all = path;
    std::size_t start = 0;
    // Splits at colons: "/a:/b" gives /a, then /b, where no further colon ends the loop.
    for (;;) {
      const std::size_t colon = all.find(':', start);
      const fs::path dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      candidates.push_back(dir / "ffmpeg");
      candidates.push_back(dir / "ffmpeg.exe");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const auto& c : candidates) {
    if (is_regular(c)) return c;
  }
  return std::nullopt;
}

GrabResult grab_video_frame(const fs::path& ffmpeg, const std::string& seek, const fs::path& input,
                            const fs::path& output) {
  Command cmd;
  cmd.program = ffmpeg.string();
  // Scales to 640 wide with an even height that keeps the shape: 1920x1080 becomes 640x360. -ss
  // before -i seeks in the input instead of decoding up to that point.
  cmd.args = {"-y", "-loglevel", "error", "-ss", seek, "-i", input.string(), "-frames:v", "1", "-vf",
              "scale=640:-2", "-q:v", "3", output.string()};
  ProcessResult r = run_command_with_timeout(std::move(cmd), FFMPEG_GRAB_BOUND, "ffmpeg");
  if (!r.ok()) return r.error().kind == ProcessErrorKind::START_FAILED ? GrabResult::NOT_STARTED : GrabResult::FAILED;
  if (!r.output().success()) return GrabResult::FAILED;
  std::error_code ec;
  // ffmpeg can exit with 0 and write no frame, for instance on a seek past the end, so the output
  // must exist and hold bytes.
  const auto size = fs::file_size(output, ec);
  return !ec && size > 0 ? GrabResult::SUCCEEDED : GrabResult::FAILED;
}

}  // namespace vornale
