/*
 * Turns the request target of a viewer's connection into a StreamRequest, or into the text that
 * says why it is refused. parse_stream_request walks the query one "&" piece at a time, decodes
 * each value and lets its key fill a field over the struct's defaults; unknown keys are ignored.
 * Only the path, a missing query and the device can refuse a request. A bad value elsewhere falls
 * back to a default, an earlier value or an empty optional.
 */
#include "stream/relay/relay_request.hpp"

#include "stream/trace/trace.hpp"
#include "support/utf8_lossy.hpp"

#include <algorithm>
#include <charconv>

namespace vornale {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional "+" then digits only, within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // from_chars takes no plus sign, so it goes first. In a query it has to come as "%2B30": a bare
  // "+30" is decoded to " 30" and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for T comes back through ec, so "65536" as a 16-bit port gives none and
  // does not wrap to 0.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view viewer_role_text(ViewerRole role) { return role == ViewerRole::VIEWER ? "Viewer" : "Master"; }

StreamOptions StreamRequest::stream_options() const {
  return StreamOptions{max_size, max_fps, bit_rate, audio_bit_rate, audio};
}

std::optional<DirectRequest> StreamRequest::direct_request() const {
  if (!direct_mode) return std::nullopt;
  // Both ports are dereferenced unchecked: direct_mode may be set only where both are present, as
  // parse_stream_request does.
  return DirectRequest{*direct_video, *direct_control};
}

std::string decode_query_value(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, a ':'. A multi-byte character arrives one byte at a time, so
      // UTF-8 is checked only after the loop.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

std::variant<StreamRequest, std::string> parse_stream_request(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return "URI 缺少查询参数: " + std::string(target);
  const std::string_view path = target.substr(0, q);
  if (path != "/stream") return "未知路径: " + std::string(path);

  StreamRequest r;
  bool have_device = false;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      // A piece without "=" has an empty value, so a bare "device" counts as present and is
      // refused by the ':' check instead.
      const std::string value = eq == std::string_view::npos ? std::string() : decode_query_value(piece.substr(eq + 1));
      if (key == "device") {
        r.device = value;
        have_device = true;
      } else if (key == "role") {
        r.role = value == "viewer" ? ViewerRole::VIEWER : ViewerRole::MASTER;
      } else if (key == "engine") {
        std::string lower = value;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        r.rtsp_engine = lower == "rtsp";
      } else if (key == "audio") {
        r.audio = value == "1";
      } else if (key == "maxSize" || key == "maxFps" || key == "bitRate") {
        // Zero and unreadable numbers leave both the field and custom_options as they were.
        if (const auto n = parse_unsigned<std::uint32_t>(value); n && *n != 0) {
          (key == "maxSize" ? r.max_size : key == "maxFps" ? r.max_fps : r.bit_rate) = *n;
          r.custom_options = true;
        }
      } else if (key == "directVideo") {
        r.direct_video = parse_unsigned<std::uint16_t>(value);
      } else if (key == "directControl") {
        r.direct_control = parse_unsigned<std::uint16_t>(value);
      } else if (key == "ctrlPort") {
        r.ctrl_port = parse_unsigned<std::uint16_t>(value);
      } else if (key == "identity") {
        if (value.find(':') != std::string::npos) r.identity = value;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!have_device) return std::string("缺少 device 参数");
  // A key with control characters names no device and would travel into logs, traces and adb arguments; the
  // refusal shows it escaped as the trace lines do.
  if (r.device.find(':') == std::string::npos || trace_escape_controls(r.device) != r.device)
    return "device 参数应为 hostIp:adbPort: " + trace_escape_controls(r.device);
  // Worked out after the loop because the two ports may come in either order.
  r.direct_mode = r.direct_video && r.direct_control && *r.direct_video != 0 && *r.direct_control != 0;
  return r;
}

bool relay_origin_allowed(const std::optional<std::string_view>& origin, std::span<const std::string> allowed) {
  if (!origin) return true;
  // Compares the whole text: scheme, host and port must equal an entry, and an empty list refuses
  // every request that names an origin.
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

}  // namespace vornale
