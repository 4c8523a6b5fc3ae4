/*
 * Extracts dimensions and a thumbnail from a media file, plus manifest details for a package.
 * probe_media picks the thumbnail's path from category and id, creates its directory and hands
 * over to one probe per category. Each probe decodes a picture (the image itself, an audio cover,
 * a video frame or a package icon) and leaves its thumbnail at that path. When a probe fails it
 * removes the thumbnail, so a returned thumb_path goes with a file that was written.
 */
#include "commands/cloud_drive/media_probe.hpp"

#include "commands/cloud_drive/apk_icon_choice.hpp"
#include "commands/cloud_drive/apk_reader.hpp"
#include "commands/cloud_drive/audio_cover.hpp"
#include "commands/cloud_drive/picture_codec.hpp"
#include "commands/cloud_drive/video_frame.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t IMAGE_THUMB_BOX = 320;
constexpr std::uint32_t COVER_THUMB_BOX = 640;

// The error_code overload does not throw on a failed removal, and a missing file is no error, so
// callers need not know whether anything was written.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A thumbnail written from `picture` scaled into `box`, sized as the picture itself.
bool write_scaled(const Picture& picture, std::uint32_t box, const fs::path& out) {
  auto scaled = picture.fit_within(box);
  return scaled && scaled->write_jpeg(out);
}

// Takes the size of the decoded picture, not of the scaled thumbnail, and the path relative to the
// root.
MediaProbe with_thumb(std::uint32_t w, std::uint32_t h, const std::string& rel) {
  MediaProbe p;
  p.width = w;
  p.height = h;
  p.thumb_path = rel;
  return p;
}

MediaProbe probe_image(const fs::path& file, const fs::path& thumb, const std::string& rel) {
  auto picture = Picture::from_file(file);
  // The comma removes the thumbnail first and then returns an empty probe. That also clears one
  // left by an earlier probe with the same category and id.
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
  // Up to two attempts, first with "0.5" and then with "0". Whatever the first one left is removed
  // before the second writes to the same path.
  if (grab_video_frame(*ffmpeg, "0.5", file, thumb) != GrabResult::SUCCEEDED) {
    remove_quietly(thumb);
    if (grab_video_frame(*ffmpeg, "0", file, thumb) != GrabResult::SUCCEEDED) {
      return remove_quietly(thumb), MediaProbe{};
    }
  }
  // The frame went straight to the thumbnail path without scaling here, so reading it back
  // supplies the dimensions and shows that it decodes.
  auto frame = Picture::from_file(thumb);
  if (!frame) return remove_quietly(thumb), MediaProbe{};
  return with_thumb(frame->width(), frame->height(), rel);
}

constexpr std::size_t ICON_LIMIT = 16u << 20;

// A label still naming a resource (or a value the table could not give) is no name.
std::optional<std::string> cleaned_label(std::optional<std::string> label) {
  if (!label) return std::nullopt;
  // rfind with position 0 tests only the start of the label: "@0x7f010001" is dropped, while "a@b"
  // is kept.
  for (std::string_view unresolved : {"@", "0x", "*", "(type"}) {
    if (label->rfind(unresolved, 0) == 0) return std::nullopt;
  }
  return label;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Without this return, substr would get npos as its start and throw for a blank string.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Chooses the archive entry to use as icon. For "res/mipmap/ic_launcher.xml" the stem is
// "ic_launcher", and a density match on it wins. Failing that, an .xml icon falls back to the
// search by name, while "res/drawable/logo.png" would be returned as it stands. An icon value
// outside res/ goes straight to the search by name.
std::optional<std::string> icon_entry(const ApkReader& apk) {
  const std::string icon = trimmed(apk.attribute("application", "icon").value_or(""));
  if (icon.rfind("res/", 0) != 0) return pick_named_icon(apk.entry_names());
  std::string stem = icon.substr(icon.rfind('/') + 1);
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  if (auto by_density = pick_icon_by_density(apk.entry_names(), stem)) return by_density;
  const bool vector_icon = icon.size() >= 4 && icon.compare(icon.size() - 4, 4, ".xml") == 0;
  return vector_icon ? pick_named_icon(apk.entry_names()) : std::optional<std::string>(icon);
}

MediaProbe probe_package(const fs::path& file, const fs::path& thumb, const std::string& rel) {
  auto apk = ApkReader::open(file);
  if (!apk) return remove_quietly(thumb), MediaProbe{};
  ProbedApk details;
  details.package_name = apk->attribute("manifest", "package");
  details.app_name = cleaned_label(apk->attribute("application", "label"));
  details.version_name = apk->attribute("manifest", "versionName");
  details.version_code = apk->attribute("manifest", "versionCode");
  details.min_sdk = apk->attribute("uses-sdk", "minSdkVersion");
  details.target_sdk = apk->attribute("uses-sdk", "targetSdkVersion");
  // Unlike the other probes, a package without a usable icon still has something to report: from
  // here on, icon failures return the manifest details without a thumbnail. details is copied,
  // since the success path moves it into its own result.
  MediaProbe details_only;
  details_only.apk = details;
  auto entry = icon_entry(*apk);
  auto bytes = entry ? apk->read_entry(*entry, ICON_LIMIT) : std::nullopt;
  if (!bytes) return remove_quietly(thumb), details_only;
  auto picture = Picture::from_bytes(*bytes);
  // Written at the picture's own size; no scaling box applies to package icons.
  if (!picture || !picture->write_png(thumb)) return remove_quietly(thumb), details_only;
  MediaProbe p = with_thumb(picture->width(), picture->height(), rel);
  p.apk = std::move(details);
  return p;
}

}  // namespace

MediaProbe probe_media(const fs::path& root, const fs::path& file, const std::string& category,
                       const std::string& id) {
  const char* ext = category == "apk" ? "png"
                    : category == "image" || category == "audio" || category == "video" ? "jpg"
                                                                                         : nullptr;
  // An unknown category returns before the disk is touched. For the others, category "image" with
  // id "42" gives "thumbs/image/42.jpg" under root.
  if (!ext) return {};
  const std::string rel = "thumbs/" + category + "/" + id + "." + ext;
  const fs::path thumb = root / rel;
  std::error_code ec;
  // The error is not examined: if the directory is missing, writing the thumbnail fails and the
  // probe reports that.
  fs::create_directories(thumb.parent_path(), ec);
  try {
    if (category == "image") return probe_image(file, thumb, rel);
    if (category == "audio") return probe_audio(file, thumb, rel);
    if (category == "apk") return probe_package(file, thumb, rel);
    // Only "video" can reach this point, because other categories had no extension above.
    return probe_video(file, thumb, rel);
  } catch (...) {
    // An exception may come after the thumbnail was written, so it is removed here too, and the
    // caller gets an empty probe, even for a package whose details were already read.
    remove_quietly(thumb);
    return {};
  }
}

}  // namespace vornale
