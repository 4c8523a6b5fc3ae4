/*
 * Turns SDP text into a list of media sections, and a sprop-parameter-sets value into bytes with
 * start codes. parse_sdp makes one pass over the lines: an "m=" line opens a section, and the
 * attributes after it fill that section until the next one. Sizes from three kinds of attribute go
 * through parse_frame_size, whose numbers rest on the decimal parser of the RTSP response code.
 * Unknown lines are skipped, while a malformed size or bad base64 gives an empty value instead of
 * an error.
 */
#include "stream/rtsp/rtsp_sdp.hpp"

#include "stream/rtsp/rtsp_response.hpp"
#include "support/base64.hpp"

namespace vornale {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto v = parse_decimal_u64(trim_rtsp_space(text));
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The pieces are views into s and hold good only as long as the text behind it.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<FrameSize> parse_frame_size(std::string_view text) {
  constexpr std::string_view SEPARATORS = ",-xX";
  const std::size_t first = text.find_first_of(SEPARATORS);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const auto w = parse_u32(text.substr(0, first));
  // A second separator ends the height: "1280x720-30" gives 1280 and 720, and the 30 is ignored.
  const auto h = parse_u32(rest.substr(0, rest.find_first_of(SEPARATORS)));
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return FrameSize{*w, *h};
}

std::vector<SdpMedia> parse_sdp(std::string_view text) {
  std::vector<SdpMedia> media;
  bool open = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", at);
    const std::string_view line = trim_rtsp_space(text.substr(at, stop == std::string_view::npos ? stop : stop - at));
    // After the last line this steps past text.size(), which ends the loop. With "\r\n" the next
    // search starts on the "\n" and yields an empty line, skipped below.
    at = stop == std::string_view::npos ? text.size() + 1 : stop + 1;
    if (line.empty()) continue;
    if (starts_with(line, "m=")) {
      const auto t = tokens(line.substr(2));
      media.push_back(SdpMedia{t.empty() ? std::string() : std::string(t.front()), {}, {}, {}});
      open = true;
      continue;
    }
    // media.back() needs an open section, so session-level lines before the first "m=" are
    // dropped.
    if (!open) continue;
    SdpMedia& m = media.back();
    if (starts_with(line, "a=control:")) {
      m.control = std::string(trim_rtsp_space(line.substr(10)));
    } else if (starts_with(line, "a=fmtp:")) {
      std::string_view rest = line.substr(7);
      for (;;) {
        const std::size_t semi = rest.find(';');
        const std::string_view piece = trim_rtsp_space(rest.substr(0, semi));
        if (piece.size() > 20 && starts_with(piece, "sprop-parameter-sets="))
          m.sprop_parameter_sets = std::string(piece.substr(21));
        else if (starts_with(piece, "framesize="))
          m.frame_size = parse_frame_size(piece.substr(10));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    } else if (starts_with(line, "a=framesize:")) {
      // In "a=framesize:96 1280-720" the size is the second token, after the payload number.
      const auto t = tokens(line.substr(12));
      m.frame_size = t.size() >= 2 ? parse_frame_size(t[1]) : std::nullopt;
    } else if (starts_with(line, "a=x-dimensions:")) {
      m.frame_size = parse_frame_size(trim_rtsp_space(line.substr(15)));
    }
  }
  return media;
}

std::vector<std::uint8_t> sprop_to_annexb(std::string_view value) {
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim_rtsp_space(value.substr(0, comma));
    if (!piece.empty()) {
      auto decoded = base64_decode_strict(piece);
      // One bad piece also discards the sets already converted.
      if (!decoded) return {};
      if (!decoded->empty()) {
        // "Z0I=,aM4=" becomes 00 00 00 01 67 42 00 00 00 01 68 CE.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), decoded->begin(), decoded->end());
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vornale
