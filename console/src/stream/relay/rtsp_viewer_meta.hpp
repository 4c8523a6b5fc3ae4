#pragma once
// What an RTSP viewer is told first: the box stream's port check, the picture size (the codec configuration's
// SPS, else the SDP's size, else 1280x720) and the meta text.
#include "stream/rtsp/rtsp_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornale {

inline constexpr std::uint32_t RTSP_DEFAULT_WIDTH = 1280;
inline constexpr std::uint32_t RTSP_DEFAULT_HEIGHT = 720;

// An unsigned 16-bit decimal port: an optional leading "+", then digits only.
std::optional<std::uint16_t> parse_stream_port(std::string_view text);

// "host:port" split at the last ':'.
std::pair<std::string, std::string> split_stream_device(std::string_view device);

std::pair<std::uint32_t, std::uint32_t> rtsp_frame_size(const RtspClient& client);

// Compact, keys in byte order; `control` says whether the connection has a box control channel.
std::string rtsp_meta_json(std::uint32_t width, std::uint32_t height, bool control);

}  // namespace vornale
