/*
 * Parses RTSP responses step by step from bytes that arrive in pieces, and picks single values out
 * of their headers. The reader first gathers the head in `pending_`, setting aside interleaved
 * frames that come before it, then switches to `in_body_` and gathers the body up to the content
 * length. Callers alternate step() and feed() until a response or an error comes out. Bytes that
 * are not part of the response are returned with it as `leftover`, so the stream loses nothing.
 */
#include "stream/rtsp/rtsp_response.hpp"

#include "support/utf8_lossy.hpp"

#include <algorithm>
#include <cstring>

namespace vornale {

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";

std::size_t find_head_end(const std::vector<std::uint8_t>& b) {
  const auto it = std::search(b.begin(), b.end(), HEAD_END.begin(), HEAD_END.end());
  return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

// Looks at one header line at a time, and the first Content-Length line decides. A missing or
// unreadable value gives nullopt, which step() treats as a length of 0.
std::optional<std::uint64_t> content_length(std::string_view headers) {
  std::size_t at = 0;
  while (at <= headers.size()) {
    const std::size_t nl = headers.find('\n', at);
    const std::string_view line = headers.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // 15 is the length of "content-length:". A shorter line gives a shorter copy that cannot
    // match, so substr(15) below stays in range.
    std::string lower(line.substr(0, 15));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "content-length:") return parse_decimal_u64(trim_rtsp_space(line.substr(15)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_rtsp_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. 18446744073709551615 passes, but with a final 6 the
    // limit is 1844674407370955160, one less than `v`, so the text is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void RtspResponseReader::feed(const std::uint8_t* data, std::size_t n) {
  if (in_body_)
    response_.body.insert(response_.body.end(), data, data + n);
  else
    pending_.insert(pending_.end(), data, data + n);
}

// With a content length of 10 and 14 bytes gathered, the last 4 go to `leftover`. The reader's
// state is moved out, so it is spent afterwards.
RtspResponse RtspResponseReader::finish() {
  // Bytes beyond the content length belong to what follows.
  std::vector<std::uint8_t> after;
  if (response_.body.size() > content_length_) {
    after.assign(response_.body.begin() + static_cast<std::ptrdiff_t>(content_length_), response_.body.end());
    response_.body.resize(content_length_);
  }
  // Frames set aside came before the response and `after` came behind it, so this order keeps the
  // stream in sequence.
  response_.leftover = std::move(side_);
  response_.leftover.insert(response_.leftover.end(), after.begin(), after.end());
  return std::move(response_);
}

// An empty optional means more bytes are needed, a filled one is the finished response, and a
// failure is final. In the body, end of stream also finishes the response, even if it is shorter
// than announced.
Result<std::optional<RtspResponse>> RtspResponseReader::step() {
  if (in_body_) {
    if (response_.body.size() >= content_length_ || eof_) return std::optional<RtspResponse>(finish());
    return std::optional<RtspResponse>();
  }
  // Interleaved frames ahead of the response are set aside whole.
  std::size_t off = 0;
  while (pending_.size() - off >= 4 && pending_[off] == '$') {
    // The length is big-endian and excludes the 4 bytes in front: 0x01 0x02 means 258, so 262
    // bytes are set aside.
    const std::size_t len = 4 + ((std::size_t{pending_[off + 2]} << 8) | pending_[off + 3]);
    // An incomplete frame stays at the front of `pending_`; it does not start with "RTSP/", so the
    // code below asks for more data.
    if (pending_.size() - off < len) break;
    side_.insert(side_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(off),
                 pending_.begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));

  const bool starts = pending_.size() >= 5 && std::memcmp(pending_.data(), "RTSP/", 5) == 0;
  const std::size_t head_end = starts ? find_head_end(pending_) : std::string::npos;
  if (pending_.size() <= 4 || head_end == std::string::npos) {
    // Bounds the memory spent on a head that never ends or on bytes that are no response at all.
    if (pending_.size() > 4 && pending_.size() > RTSP_HEAD_LIMIT) return fail(RTSP_TOO_LONG);
    if (eof_) return fail(RTSP_PEER_CLOSED);
    return std::optional<RtspResponse>();
  }

  response_.headers = utf8_lossy(std::string_view(reinterpret_cast<const char*>(pending_.data()), head_end));
  const std::string_view head(response_.headers);
  response_.status_line = std::string(trim_rtsp_space(head.substr(0, head.find('\n'))));
  const auto length = content_length(head);
  if (length && *length > RTSP_BODY_LIMIT) return fail(RTSP_TOO_LONG);
  content_length_ = length.value_or(0);
  // The offset counts raw bytes of `pending_`, not characters of `headers`, because the UTF-8
  // conversion may change the length.
  response_.body.assign(pending_.begin() + static_cast<std::ptrdiff_t>(head_end + HEAD_END.size()), pending_.end());
  pending_.clear();
  in_body_ = true;
  eof_ = false;
  // Recurses once at most, as `in_body_` is now set. It finishes at once when the body is empty or
  // already here.
  return step();
}

// Cuts off parameters: "Session: 1A2B;timeout=60" gives "1A2B". The name is matched with exact
// case, and an empty id counts as missing.
std::optional<std::string> parse_session_header(std::string_view headers) {
  const std::size_t at = headers.find("Session:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = headers.substr(at + 8);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::size_t stop = rest.find_first_of(";\r\n");
  const std::string_view id = trim_rtsp_space(rest.substr(0, stop));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Takes the first quoted nonce. A missing closing quote gives nullopt, while an empty pair of
// quotes gives an empty string.
std::optional<std::string> find_digest_nonce(std::string_view headers) {
  constexpr std::string_view KEY = "nonce=\"";
  const std::size_t at = headers.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t close = headers.find('"', at + KEY.size());
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(headers.substr(at + KEY.size(), close - at - KEY.size()));
}

}  // namespace vornale
