#pragma once
// Decoding pictures (raster formats only, recognised by content), turning them upright, scaling them to fit a
// box and writing them as JPEG or PNG, through libvips. Decoding is bounded: a picture with more than
// MAX_DECODED_PIXELS pixels is refused before its pixels are read, so a small crafted file cannot exhaust memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace vornale {

inline constexpr std::uint64_t MAX_DECODED_PIXELS = 100'000'000;

class Picture {
 public:
  ~Picture();
  Picture(Picture&&) noexcept;
  Picture& operator=(Picture&&) noexcept;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // A file's picture, turned upright by the orientation it records.
  static std::optional<Picture> from_file(const std::filesystem::path& file);
  // A picture held in memory (an embedded cover, a package icon).
  static std::optional<Picture> from_bytes(std::string_view bytes);

  std::uint32_t width() const;
  std::uint32_t height() const;

  // Scaled so both sides fit the box (enlarged when smaller): each side × min(box/w, box/h), rounded, ≥ 1.
  std::optional<Picture> fit_within(std::uint32_t box) const;
  bool write_jpeg(const std::filesystem::path& out) const;  // quality 85
  bool write_png(const std::filesystem::path& out) const;

 private:
  struct Image;
  explicit Picture(Image* image);
  Image* image_;  // owned
};

// The new side lengths of fit_within.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box);

}  // namespace vornale
