/*
 * Turns a stored file or a block of bytes into a decoded picture through libvips, then scales and
 * saves it. Both ways in run the same gates in the same order: signature of the first 32 bytes,
 * header, pixel bound, full decode into memory. A Picture that exists therefore holds pixels
 * already read from its source, and scaling and saving need no further input. Failures clear the
 * libvips error text and come back as an empty result or false.
 */
#include "commands/cloud_drive/picture_codec.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace vornale {

namespace {

// Both factories call this before any other libvips call, and a Picture can only start from them,
// so the remaining methods need no call of their own. A failed start is not tried again.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("vornale") != 0) vips_error_clear();
    vips_cache_set_max(0);  // every picture is read once
  });
}

// The length is tested first, so a short head is simply no match and compare never starts past its
// end. "WEBP" at offset 8 needs at least 12 bytes.
bool starts_with(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
}

// Raster formats the drive makes thumbnails of; anything else (SVG, PDF, ...) stays undecodable even when the
// library could render it.
bool is_raster_picture(std::string_view head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\xFF\xD8\xFF"sv) || starts_with(head, "\x89PNG\r\n\x1A\n"sv)) return true;
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return true;
  if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) return true;
  // The sv suffix keeps the zero bytes: "\0\0\1\0"sv has length 4, while a plain C string would
  // end at once and, being empty, match every file.
  if (starts_with(head, "BM"sv) || starts_with(head, "\0\0\1\0"sv)) return true;
  if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv)) return true;
  // The first four bytes are the box length, so the mark sits at 4 and the major brand at 8. Only
  // that major brand is compared, not the list of compatible ones after it.
  if (starts_with(head, "ftyp"sv, 4)) {
    for (std::string_view brand : {"heic"sv, "heix"sv, "heim"sv, "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv}) {
      if (starts_with(head, brand, 8)) return true;
    }
  }
  return false;
}

// The sides are widened to 64 bits before multiplying, since 60000 x 60000 = 3,600,000,000 does
// not fit an int. 10000 x 10000 is exactly the limit and still passes.
bool within_bound(VipsImage* image) {
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(vips_image_get_width(image)) * static_cast<std::uint64_t>(vips_image_get_height(image));
  return pixels > 0 && pixels <= MAX_DECODED_PIXELS;
}

}  // namespace

struct Picture::Image {
  VipsImage* vips;  // owned reference
};

Picture::Picture(Image* image) : image_(image) {}
Picture::~Picture() {
  if (image_) {
    g_object_unref(image_->vips);
    delete image_;
  }
}
Picture::Picture(Picture&& o) noexcept : image_(std::exchange(o.image_, nullptr)) {}
Picture& Picture::operator=(Picture&& o) noexcept {
  std::swap(image_, o.image_);
  return *this;
}

std::optional<Picture> Picture::from_file(const std::filesystem::path& file) {
  ensure_vips();
  std::string head(32, '\0');
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!is_raster_picture(head)) return std::nullopt;
  VipsImage* header = vips_image_new_from_file(file.c_str(), "fail", TRUE, nullptr);
  if (!header) return vips_error_clear(), std::nullopt;
  if (!within_bound(header)) return g_object_unref(header), std::nullopt;
  VipsImage* upright = nullptr;
  // Turning may swap width and height but not their product, so the bound checked above still
  // holds. The new image keeps its own reference to the header image, which is why that one can be
  // released at once.
  const int rc = vips_autorot(header, &upright, nullptr);
  g_object_unref(header);
  if (rc != 0) return vips_error_clear(), std::nullopt;
  // Decode now: a broken body must fail here, not later while writing.
  VipsImage* memory = vips_image_copy_memory(upright);
  g_object_unref(upright);
  if (!memory) return vips_error_clear(), std::nullopt;
  return Picture(new Image{memory});
}

// Unlike from_file this applies no recorded orientation: the picture keeps the sides as stored.
std::optional<Picture> Picture::from_bytes(std::string_view bytes) {
  ensure_vips();
  if (!is_raster_picture(bytes.substr(0, 32))) return std::nullopt;
  VipsImage* header = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail", TRUE, nullptr);
  if (!header) return vips_error_clear(), std::nullopt;
  if (!within_bound(header)) return g_object_unref(header), std::nullopt;
  VipsImage* memory = vips_image_copy_memory(header);  // the buffer is the caller's: copy before it goes
  g_object_unref(header);
  if (!memory) return vips_error_clear(), std::nullopt;
  return Picture(new Image{memory});
}

std::uint32_t Picture::width() const { return static_cast<std::uint32_t>(vips_image_get_width(image_->vips)); }
std::uint32_t Picture::height() const { return static_cast<std::uint32_t>(vips_image_get_height(image_->vips)); }

// Neither side may be zero; within_bound ensures that for a decoded picture. 4000 x 3000 in a box
// of 320 has factor 0.08 and gives 320 x 240; 5000 x 5 has factor 0.064, where the short side
// rounds to 0 and is lifted to 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [factor](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(s) * factor)));
  };
  return {side(width), side(height)};
}

std::optional<Picture> Picture::fit_within(std::uint32_t box) const {
  const auto [w, h] = fit_size(width(), height(), box);
  VipsImage* out = nullptr;
  // VIPS_SIZE_FORCE makes libvips take both sides exactly as fit_size worked them out, so the
  // result cannot differ by a pixel from the sizes computed there.
  if (vips_thumbnail_image(image_->vips, &out, static_cast<int>(w), "height", static_cast<int>(h), "size",
                           VIPS_SIZE_FORCE, nullptr) != 0) {
    return vips_error_clear(), std::nullopt;
  }
  return Picture(new Image{out});
}

bool Picture::write_jpeg(const std::filesystem::path& out) const {
  if (vips_jpegsave(image_->vips, out.c_str(), "Q", 85, nullptr) != 0) return vips_error_clear(), false;
  return true;
}

bool Picture::write_png(const std::filesystem::path& out) const {
  if (vips_pngsave(image_->vips, out.c_str(), nullptr) != 0) return vips_error_clear(), false;
  return true;
}

}  // namespace vornale
