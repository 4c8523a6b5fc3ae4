/*
 * Walks the fields of an H.264 sequence parameter set in bitstream order to obtain frame-number
 * facts or the cropped picture size. Both parsers share read_head, which leaves the cursor exactly
 * where the size fields begin. Fields have variable length, so even unused ones must be read, and
 * one skipped or extra read would shift all that follows. The codec configuration entry point
 * finds the SPS and removes emulation bytes before parsing.
 */
#include "stream/rtsp/h264_sps.hpp"

#include "stream/rtsp/h264_bits.hpp"

#include <vector>

namespace vornale {

namespace {

// These profiles carry chroma format, bit depth and scaling fields in their SPS; the others go
// straight to the frame-number fields.
bool has_chroma_fields(std::uint8_t profile) {
  switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 138: case 139:
    case 244:
      return true;
    default:
      return false;
  }
}

struct SpsHead {
  SpsFacts facts;
  // 1 means 4:2:0, the value that applies when the profile does not code this field.
  std::uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
};

// Everything up to and including gaps_in_frame_num_value_allowed_flag.
std::optional<SpsHead> read_head(BitCursor& c) {
  SpsHead h;
  const auto profile = c.read_bits(8);
  if (!profile || !c.read_bits(16) || !c.read_ue()) return std::nullopt;  // constraints+level, sps id
  h.facts.profile_idc = static_cast<std::uint8_t>(*profile);
  if (has_chroma_fields(h.facts.profile_idc)) {
    const auto chroma = c.read_ue();
    if (!chroma) return std::nullopt;
    h.chroma_format_idc = *chroma;
    if (*chroma == 3) {
      const auto sep = c.read_bits(1);
      if (!sep) return std::nullopt;
      h.separate_colour_plane = *sep == 1;
    }
    if (!c.read_ue() || !c.read_ue() || !c.read_bits(1)) return std::nullopt;  // bit depths, bypass flag
    const auto scaling = c.read_bits(1);
    if (!scaling) return std::nullopt;
    if (*scaling) {
      // 4:4:4 video has four more 8x8 lists than the other chroma formats.
      const int lists = *chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const auto present = c.read_bits(1);
        if (!present) return std::nullopt;
        if (!*present) continue;
        // The first six lists are 4x4 with 16 entries, the later ones 8x8 with 64.
        const int size = i < 6 ? 16 : 64;
        std::int64_t last = 8, next = 8;
        // A next value of 0 ends the coded deltas for this list, so reading on would consume bits
        // of the following field.
        for (int j = 0; j < size && next != 0; ++j) {
          const auto delta = c.read_se();
          if (!delta) return std::nullopt;
          // The second remainder keeps the result in 0..255 for negative sums: last 8 and delta
          // -10 give -2, then 254.
          next = ((last + *delta) % 256 + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  const auto log2_minus4 = c.read_ue();
  const auto poc_type = c.read_ue();
  if (!log2_minus4 || !poc_type) return std::nullopt;
  // The stream codes this width minus 4, so a coded 0 means 4 bits.
  h.facts.log2_max_frame_num = *log2_minus4 + 4;
  if (*poc_type == 0) {
    if (!c.read_ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!c.read_bits(1) || !c.read_se() || !c.read_se()) return std::nullopt;
    const auto cycle = c.read_ue();
    if (!cycle) return std::nullopt;
    // The count comes from the stream, but each pass consumes at least one bit, so the loop ends
    // at the latest when the input does.
    for (std::uint32_t i = 0; i < *cycle; ++i)
      if (!c.read_se()) return std::nullopt;
  }
  const auto refs = c.read_ue();
  const auto gaps = c.read_bits(1);
  if (!refs || !gaps) return std::nullopt;
  h.facts.max_num_ref_frames = *refs;
  h.facts.gaps_in_frame_num_allowed = *gaps == 1;
  return h;
}

}  // namespace

std::optional<SpsFacts> parse_sps_facts(std::span<const std::uint8_t> rbsp) {
  BitCursor c(rbsp);
  const auto head = read_head(c);
  if (!head) return std::nullopt;
  return head->facts;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_sps_size(std::span<const std::uint8_t> rbsp) {
  BitCursor c(rbsp);
  const auto head = read_head(c);
  if (!head) return std::nullopt;
  const auto width_mbs = c.read_ue();
  const auto height_units = c.read_ue();
  const auto frame_mbs_only = c.read_bits(1);
  if (!width_mbs || !height_units || !frame_mbs_only) return std::nullopt;
  // The flag is present only when frame_mbs_only is 0, that is when field coding is possible.
  if (!*frame_mbs_only && !c.read_bits(1)) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!c.read_bits(1)) return std::nullopt;                      // direct_8x8_inference_flag
  const auto cropping = c.read_bits(1);
  if (!cropping) return std::nullopt;
  std::int64_t left = 0, right = 0, top = 0, bottom = 0;
  if (*cropping) {
    // The order of the declarations is the bitstream order: left, right, top, bottom.
    const auto l = c.read_ue(), r = c.read_ue(), t = c.read_ue(), b = c.read_ue();
    if (!l || !r || !t || !b) return std::nullopt;
    left = *l, right = *r, top = *t, bottom = *b;
  }
  // Signed 64-bit: a crop larger than the picture must come out negative, not wrap around.
  const std::int64_t field_factor = 2 - static_cast<std::int64_t>(*frame_mbs_only);
  // Separately coded colour planes are cropped like monochrome, in whole luma samples
  // horizontally.
  const std::uint32_t chroma_array_type = head->separate_colour_plane ? 0 : head->chroma_format_idc;
  std::int64_t crop_x = 1, crop_y = field_factor;
  if (chroma_array_type != 0) {
    const std::int64_t sub_w = chroma_array_type == 3 ? 1 : 2;
    const std::int64_t sub_h = chroma_array_type == 1 ? 2 : 1;
    crop_x = sub_w;
    crop_y = sub_h * field_factor;
  }
  // For 1080p in 4:2:0 frames, coded values 119 and 67 give 1920 x 1088; a bottom crop of 4 in
  // units of 2 rows takes off 8, leaving 1080.
  const std::int64_t width = 16 * (static_cast<std::int64_t>(*width_mbs) + 1) - crop_x * (left + right);
  const std::int64_t height =
      16 * field_factor * (static_cast<std::int64_t>(*height_units) + 1) - crop_y * (top + bottom);
  if (width <= 0 || height <= 0 || width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> codec_config_size(std::span<const std::uint8_t> config) {
  if (config.size() <= 4) return std::nullopt;
  for (const auto& u : annexb_units(config)) {
    // An SPS with fewer than 4 bytes left in the buffer is passed over and the search goes on.
    if ((config[u.header] & 0x1F) != 7 || config.size() - u.header < 4) continue;
    // Only the first usable SPS is tried; it is read to the end of the buffer.
    const auto rbsp = strip_emulation_prevention(config.subspan(u.header + 1));
    return parse_sps_size(rbsp);
  }
  return std::nullopt;
}

}  // namespace vornale
