#include "commands/cloud_drive/media_probe.hpp"

#include "commands/cloud_drive/audio_cover.hpp"
#include "commands/cloud_drive/picture_codec.hpp"
#include "commands/cloud_drive/video_frame.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t IMAGE_THUMB_BOX = 320;
constexpr std::uint32_t COVER_THUMB_BOX = 640;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A thumbnail written from `picture` scaled into `box`, sized as the picture itself.
bool write_scaled(const Picture& picture, std::uint32_t box, const fs::path& out) {
  auto scaled = picture.fit_within(box);
  return scaled && scaled->write_jpeg(out);
}

MediaProbe with_thumb(std::uint32_t w, std::uint32_t h, const std::string& rel) {
  MediaProbe p;
  p.width = w;
  p.height = h;
  p.thumb_path = rel;
  return p;
}

MediaProbe probe_image(const fs::path& file, const fs::path& thumb, const std::string& rel) {
  auto picture = Picture::from_file(file);
  if (!picture || !write_scaled(*picture, IMAGE_THUMB_BOX, thumb)) return remove_quietly(thumb), MediaProbe{};
  return with_thumb(picture->width(), picture->height(), rel);
}

MediaProbe probe_audio(const fs::path& file, const fs::path& thumb, const std::string& rel) {
  auto cover = first_cover_picture(file);
  if (!cover) return remove_quietly(thumb), MediaProbe{};
  auto picture = Picture::from_bytes(*cover);
  if (!picture || !write_scaled(*picture, COVER_THUMB_BOX, thumb)) return remove_quietly(thumb), MediaProbe{};
  return with_thumb(picture->width(), picture->height(), rel);
}

MediaProbe probe_video(const fs::path& file, const fs::path& thumb, const std::string& rel) {
  auto ffmpeg = locate_ffmpeg();
  if (!ffmpeg) return remove_quietly(thumb), MediaProbe{};
  if (grab_video_frame(*ffmpeg, "0.5", file, thumb) != GrabResult::SUCCEEDED) {
    remove_quietly(thumb);
    if (grab_video_frame(*ffmpeg, "0", file, thumb) != GrabResult::SUCCEEDED) {
      return remove_quietly(thumb), MediaProbe{};
    }
  }
  auto frame = Picture::from_file(thumb);
  if (!frame) return remove_quietly(thumb), MediaProbe{};
  return with_thumb(frame->width(), frame->height(), rel);
}

}  // namespace

MediaProbe probe_media(const fs::path& root, const fs::path& file, const std::string& category,
                       const std::string& id) {
  const char* ext = category == "apk" ? "png"
                    : category == "image" || category == "audio" || category == "video" ? "jpg"
                                                                                         : nullptr;
  if (!ext) return {};
  // Packages are not read yet: their files get no thumbnail and no details.
  if (category == "apk") return {};
  const std::string rel = "thumbs/" + category + "/" + id + "." + ext;
  const fs::path thumb = root / rel;
  std::error_code ec;
  fs::create_directories(thumb.parent_path(), ec);
  try {
    if (category == "image") return probe_image(file, thumb, rel);
    if (category == "audio") return probe_audio(file, thumb, rel);
    return probe_video(file, thumb, rel);
  } catch (...) {
    remove_quietly(thumb);
    return {};
  }
}

}  // namespace vornale
