#pragma once
// What a viewer asks for in the relay's request target "/stream?device=host:port&...": the device, its
// role, the engine, the stream options and the device bridge's ports. Keys are matched undecoded; values
// are percent-decoded.
#include "stream/session/device_session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vornale {

enum class ViewerRole : std::uint8_t { MASTER = 0, VIEWER = 1 };

// "Master" or "Viewer".
std::string_view viewer_role_text(ViewerRole role);

struct StreamRequest {
  std::string device;
  ViewerRole role = ViewerRole::MASTER;
  bool rtsp_engine = false;
  std::uint32_t max_size = 1280;
  std::uint32_t max_fps = 60;
  std::uint32_t bit_rate = 10000000;
  std::uint32_t audio_bit_rate = 128000;
  bool audio = false;
  bool custom_options = false;  // any of maxSize, maxFps, bitRate was taken
  std::optional<std::uint16_t> direct_video;
  std::optional<std::uint16_t> direct_control;
  bool direct_mode = false;  // both direct ports present and non-zero
  std::optional<std::uint16_t> ctrl_port;
  std::optional<std::string> identity;

  StreamOptions stream_options() const;
  std::optional<DirectRequest> direct_request() const;
};

// "+" is a space, "%HH" the byte it names, any other "%" stays; invalid UTF-8 becomes U+FFFD.
std::string decode_query_value(std::string_view text);

// The request, or the reason it is refused ("缺少 device 参数", ...).
std::variant<StreamRequest, std::string> parse_stream_request(std::string_view target);

// A browser names the page that opens a WebSocket in its Origin header; other clients send none. Only the
// console's own pages may connect, so a page of any other site open on the computer cannot drive devices.
bool relay_origin_allowed(const std::optional<std::string_view>& origin, std::span<const std::string> allowed);

}  // namespace vornale
