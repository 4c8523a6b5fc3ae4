/*
 * Calls a box's automation agent over HTTP and turns each reply into a value or a failure text. A
 * call checks the host, sends a JSON object naming the instance, gathers the body under a size cap
 * and passes it to the judge, which strips control characters, parses the envelope and answers its
 * data when the code is 0. The screen query is built on that path, while the "wm size" parser
 * works on plain text and shares the same stripping. No state is kept between calls.
 */
#include "gesture/rpa_agent.hpp"

#include "support/utf8_lossy.hpp"

#include <cctype>
#include <charconv>
#include <limits>

namespace vornale {

namespace {

bool ipv4_ok(const std::string& h) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    const std::string p = h.substr(i, j - i);
    // The three-character cap, with the digit check below, keeps std::stoi from throwing or
    // overflowing.
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (std::stoi(p) > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// Checks the shape, not the full grammar: brackets, hex digits, dots and at least two colons, so
// "[::1]" passes. A zone id is refused because '%' is outside the set.
bool ipv6_ok(const std::string& h) {
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  int colons = 0;
  for (std::size_t i = 1; i + 1 < h.size(); ++i) {
    const char c = h[i];
    if (c == ':') ++colons;
    else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return colons >= 2;
}

// Names follow the DNS limits of 253 characters in total and 63 per label, with no hyphen at
// either end of a label. A trailing dot leaves label at 0 and is refused, as is an underscore.
bool dns_ok(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  bool any_alpha = false;
  char prev = '.';
  for (char c : h) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') any_alpha = true;
    } else {
      return false;
    }
    prev = c;
  }
  // All digits and dots would be a malformed address, not a name.
  return label > 0 && prev != '-' && any_alpha;
}

// The first n code points of text (invalid bytes read as U+FFFD).
std::string first_chars(const std::string& text, std::size_t n) {
  const std::string valid = utf8_lossy(text);
  std::size_t count = 0, i = 0;
  while (i < valid.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length of a code point, 0xE5 meaning three bytes. This relies
    // on utf8_lossy having replaced malformed sequences first.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

// The whole text must be consumed, so "12a" fails, and a value outside 32 bits fails through r.ec.
bool parse_i32(std::string_view s, std::int32_t& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Scans the text after the label for runs of digits and 'x'. For " 1080x2400" the space gives an
// empty token, then "1080x2400" gives (1080, 2400). The first run holding an 'x' decides: if it is
// malformed, as in "1080x" or "1x2x3", the answer is nothing and the scan stops.
std::optional<std::pair<std::int32_t, std::int32_t>> size_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = text.substr(at + label.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[j])) || rest[j] == 'x')) ++j;
    const std::string token = rest.substr(i, j - i);
    if (token.find('x') != std::string::npos) {
      const auto x = token.find('x');
      const std::string w = token.substr(0, x), h = token.substr(x + 1);
      std::int32_t wv = 0, hv = 0;
      if (h.find('x') != std::string::npos || !parse_i32(w, wv) || !parse_i32(h, hv)) return std::nullopt;
      return std::make_pair(wv, hv);
    }
    i = j + 1;
  }
  return std::nullopt;
}

}  // namespace

bool rpa_agent_host_ok(const std::string& host) { return ipv4_ok(host) || ipv6_ok(host) || dns_ok(host); }

// Tabs and carriage returns go too, whatever the flag says. Escapes written out in JSON, such as a
// backslash followed by n, are ordinary bytes here and stay.
std::string rpa_agent_clean(const std::string& text, bool keep_line_feed) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (c == '\n' && keep_line_feed) out.push_back('\n');
      continue;
    }
    if (c == 0x7f) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8; a lone byte of that range is not a code point and stays.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Result<Json> rpa_agent_judge(const std::string& path, const std::string& body) {
  const std::string clean = rpa_agent_clean(body, true);
  auto parsed = parse_json_strict(clean);
  if (!parsed) return fail(path + " 响应非 JSON: " + first_chars(clean, 120));
  const Json& v = *parsed;
  // Stays -1 when the code is absent, is not an integer (a string "0" or 0.0 included) or exceeds
  // the signed range, so such replies count as failures.
  std::int64_t code = -1;
  if (v.is_object()) {
    auto it = v.find("code");
    if (it != v.end()) {
      // Asked first because is_number_integer is also true for unsigned values, and those need the
      // range check before the cast.
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) code = static_cast<std::int64_t>(u);
      } else if (it->is_number_integer()) {
        code = it->get<std::int64_t>();
      }
    }
  }
  if (code != 0) {
    std::string message = "未知错误";
    if (v.is_object()) {
      auto it = v.find("message");
      if (it != v.end() && it->is_string()) message = it->get<std::string>();
    }
    return fail(path + " code=" + std::to_string(code) + " " + message);
  }
  // A code of 0 can only have come from an object, so looking up a key is valid here.
  auto it = v.find("data");
  return it == v.end() ? Json(nullptr) : *it;
}

// The HTTP status plays no part in the verdict: an error status with an envelope in its body is
// judged by that envelope. Leaving early destroys the exchange, which cancels the request.
boost::asio::awaitable<Result<Json>> rpa_agent_post(http::Client& client, std::string host_ip, std::string machine,
                                                    std::string path, Json params) {
  if (!rpa_agent_host_ok(host_ip)) {
    co_return fail(path + " 请求失败: not a bare host address: " + host_ip);
  }
  // Params that are not an object, null included, become an empty one. The instance name is set
  // afterwards and replaces a "name" the caller passed.
  Json body = params.is_object() ? std::move(params) : Json::object();
  body["name"] = machine;
  http::Request req;
  req.method = "POST";
  req.url = "http://" + host_ip + ":" + std::to_string(RPA_AGENT_PORT) + path;
  req.headers.push_back({"Content-Type", "application/json"});
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto started = client.start(std::move(req));
  if (!started) co_return fail(path + " 请求失败: " + started.error());
  std::unique_ptr<http::Exchange> x = std::move(*started);
  auto head = co_await x->head();
  if (!head) co_return fail(path + " 请求失败: " + head.error());
  std::string text;
  for (;;) {
    auto piece = co_await x->read();
    if (!piece) co_return fail(piece.error());
    if (piece->empty()) break;
    // Tested before appending, so text stays within the limit; a body of exactly RPA_REPLY_LIMIT
    // bytes still passes.
    if (text.size() + piece->size() > RPA_REPLY_LIMIT) co_return fail(std::string(RPA_REPLY_TOO_LARGE_TEXT));
    text += *piece;
  }
  co_return rpa_agent_judge(path, text);
}

// A failed call is a failure, but a successful reply without a boolean "on" reads as false, so
// callers can't tell that case from a screen that is off.
boost::asio::awaitable<Result<bool>> rpa_agent_is_screen_on(http::Client& client, std::string host_ip,
                                                            std::string machine) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  std::string path = "/rpa/is_screen_on";
  Json params = Json::object();
  auto r = co_await rpa_agent_post(client, std::move(host_ip), std::move(machine), std::move(path), std::move(params));
  if (!r) co_return r.failure();
  const Json& d = *r;
  if (d.is_object()) {
    auto it = d.find("on");
    if (it != d.end() && it->is_boolean()) co_return it->get<bool>();
  }
  co_return false;
}

// Line feeds are dropped here, so two output lines run together as "1080x2400Override size:
// 720x1600". That still parses, since the 'O' ends the first run. An override label without a
// usable size falls back to the physical one.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_wm_size(const std::string& output) {
  const std::string clean = rpa_agent_clean(output, false);
  if (auto s = size_after(clean, "Override size:")) return s;
  return size_after(clean, "Physical size:");
}

}  // namespace vornale
