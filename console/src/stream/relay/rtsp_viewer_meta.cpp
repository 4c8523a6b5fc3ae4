/*
 * Works out the facts an RTSP viewer needs before its first picture: where the box stream is, how
 * large its frames are and which controls it has.
 */
#include "stream/relay/rtsp_viewer_meta.hpp"

#include "stream/rtsp/h264_sps.hpp"

namespace vornale {

std::optional<std::uint16_t> parse_stream_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The sign is gone by now, so "+65535" fits. Five digits keep v at 99999 or less, far from
  // overflow; "65536" falls to the range check, and "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::pair<std::string, std::string> split_stream_device(std::string_view device) {
  const auto colon = device.rfind(':');
  // The empty port text is then refused by parse_stream_port.
  if (colon == std::string_view::npos) return {std::string(device), std::string()};
  return {std::string(device.substr(0, colon)), std::string(device.substr(colon + 1))};
}

std::pair<std::uint32_t, std::uint32_t> rtsp_frame_size(const RtspClient& client) {
  const auto config = client.codec_config_copy();
  if (config.size() > 4) {
    if (auto size = codec_config_size(config)) return *size;
  }
  if (auto size = client.video_size_copy()) return *size;
  return {RTSP_DEFAULT_WIDTH, RTSP_DEFAULT_HEIGHT};
}

std::string rtsp_meta_json(std::uint32_t width, std::uint32_t height, bool control) {
  // Only "text" and "touch" follow the control channel. The inserted values are numbers and
  // booleans, so nothing needs escaping.
  const char* c = control ? "true" : "false";
  std::string out = R"({"audioCodec":null,"capabilities":{"audio":false,"bitRate":false,"clipboard":false,)"
                    R"("maxFps":false,"maxSize":false,"rotateDevice":false,"rotateLocal":true,"screenshot":true,)";
  out += std::string(R"("text":)") + c + R"(,"touch":)" + c + R"(},"codec":"h264","engine":"rtsp","framing":2,)";
  out += R"("height":)" + std::to_string(height) + R"(,"type":"meta","width":)" + std::to_string(width) + "}";
  return out;
}

}  // namespace vornale
