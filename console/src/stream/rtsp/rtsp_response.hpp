#pragma once
// Reading one RTSP response off a connection whose server may interleave RTP frames before it. The reader is
// a pure state machine: it says how many bytes it wants next, takes what arrived and hands back the response.
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::size_t RTSP_HEAD_LIMIT = 262144;
// Bodies are capped like heads: a peer must not make the console hold unbounded memory.
inline constexpr std::uint64_t RTSP_BODY_LIMIT = 262144;
inline constexpr std::size_t RTSP_HEAD_READ = 16384;
inline constexpr std::size_t RTSP_BODY_READ = 8192;
inline constexpr const char* RTSP_TOO_LONG = "RTSP 响应超长（可能协议不同步）";
inline constexpr const char* RTSP_PEER_CLOSED = "RTSP 连接被对端关闭";

struct RtspResponse {
  std::string status_line;             // trimmed
  std::string headers;                 // status line included, up to the blank line
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> leftover;  // interleaved frames that came first, then whatever followed the body
};

class RtspResponseReader {
 public:
  explicit RtspResponseReader(std::vector<std::uint8_t> pending) : pending_(std::move(pending)) {}

  // Works on what is buffered: a response, a failure, or nothing yet (then read up to read_size() and feed).
  Result<std::optional<RtspResponse>> step();
  std::size_t read_size() const { return in_body_ ? RTSP_BODY_READ : RTSP_HEAD_READ; }
  void feed(const std::uint8_t* data, std::size_t n);
  // The peer closed: an error before the head is complete, a short body after.
  void end_of_stream() { eof_ = true; }
  bool in_body() const { return in_body_; }

 private:
  RtspResponse finish();

  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> side_;  // interleaved frames set aside for `leftover`
  bool eof_ = false;
  bool in_body_ = false;
  std::uint64_t content_length_ = 0;
  RtspResponse response_;
};

// "12AB" from "Session: 12AB;timeout=65"; empty when there is none.
std::optional<std::string> parse_session_header(std::string_view headers);
// The value of the first nonce="..." in the header block; empty when absent or unclosed.
std::optional<std::string> find_digest_nonce(std::string_view headers);
// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::string_view trim_rtsp_space(std::string_view s);

}  // namespace vornale
