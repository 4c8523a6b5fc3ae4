#pragma once
// The parts of an H.264 sequence parameter set that the RTSP road needs: the frame-number facts of the read
// loop and the cropped picture size of the viewer's metadata. Inputs are SPS bytes after the NAL header byte,
// emulation-prevention bytes already removed.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace vornale {

struct SpsFacts {
  std::uint32_t log2_max_frame_num = 0;
  std::uint32_t max_num_ref_frames = 0;
  std::uint8_t profile_idc = 0;
  bool gaps_in_frame_num_allowed = false;
};

// Up to gaps_in_frame_num_value_allowed_flag; empty when the bits run out.
std::optional<SpsFacts> parse_sps_facts(std::span<const std::uint8_t> rbsp);

inline constexpr std::int64_t MAX_PICTURE_SIDE = 16384;

// The cropped frame size (width, height); empty when the bits run out or a side is <= 0 or above 16384.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_sps_size(std::span<const std::uint8_t> rbsp);

// The size from the first SPS of an Annex-B codec configuration (at least 4 bytes from its header to the end
// of the buffer), read to the end of the buffer.
std::optional<std::pair<std::uint32_t, std::uint32_t>> codec_config_size(std::span<const std::uint8_t> config);

}  // namespace vornale
