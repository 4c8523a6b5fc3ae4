#pragma once
// What the RTSP client reads from a box's SDP, and the parameter sets it turns into the decoder's configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

using FrameSize = std::pair<std::uint32_t, std::uint32_t>;

struct SdpMedia {
  std::string media;    // the first token after "m="
  std::string control;  // empty when absent
  std::optional<std::string> sprop_parameter_sets;
  std::optional<FrameSize> frame_size;
};

std::vector<SdpMedia> parse_sdp(std::string_view text);

// "1280x720", "1280,720", "1280-720", "1280X720"; both sides non-zero and within 32 bits.
std::optional<FrameSize> parse_frame_size(std::string_view text);

// The Annex-B form (00 00 00 01 before each set) of a sprop-parameter-sets value; empty when any piece is not
// canonical base64.
std::vector<std::uint8_t> sprop_to_annexb(std::string_view value);

}  // namespace vornale
