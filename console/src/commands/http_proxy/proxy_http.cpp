/*
 * Turns one page-described request into an outgoing HTTP exchange and its answer into a JSON
 * record. proxy_http checks address and method first, then builds the body, waits for the head and
 * the whole body, and only then chooses between text and base64. Failures in checking, sending or
 * reading end the call with a text, while an HTTP error status is an ordinary answer. The timeout
 * and media type helpers keep no state and also serve the upload endpoint's query reader.
 */
#include "commands/http_proxy/proxy_http.hpp"

#include "commands/http_proxy/method_name.hpp"
#include "db/path_text.hpp"
#include "http/http_client.hpp"
#include "http/request_check.hpp"
#include "support/base64.hpp"

#include <algorithm>
#include <cctype>

namespace vornale {

namespace {

// Plain visible ASCII (and tabs), as a header value must be to be shown to the page.
bool is_visible_ascii(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7F.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// One undecodable file or malformed media type fails the whole form, so nothing is sent in part;
// fields come before files in the part list.
Result<std::vector<http::FormPart>> form_parts(const ProxyForm& form) {
  std::vector<http::FormPart> parts;
  for (const auto& f : form.fields) parts.push_back(http::FormPart{f.name, f.value, std::nullopt, std::nullopt});
  for (const auto& f : form.files) {
    auto bytes = base64_decode_strict(f.data_b64);
    if (!bytes) return fail("decode file " + f.filename + " failed: " + bytes.error());
    if (f.content_type) {
      if (auto ok = check_media_type(*f.content_type); !ok) return fail("invalid content-type: " + ok.error());
    }
    parts.push_back(http::FormPart{f.field_name, std::move(*bytes), f.filename, f.content_type});
  }
  return parts;
}

}  // namespace

std::chrono::milliseconds proxy_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return PROXY_DEFAULT_TIMEOUT;
  // A given value is clamped, not refused: 50 becomes 100 ms and 500000 becomes 120000 ms.
  const auto ms = static_cast<std::uint64_t>(std::clamp<std::uint64_t>(
      *timeout_ms, PROXY_MIN_TIMEOUT.count(), PROXY_MAX_TIMEOUT.count()));
  return std::chrono::milliseconds(ms);
}

// Matches by substring, so "application/problem+json" counts as text through "json".
bool proxy_body_is_text(std::string_view content_type) {
  std::string lower(content_type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* kind : {"json", "text", "xml", "javascript", "html"}) {
    if (lower.find(kind) != std::string::npos) return true;
  }
  return false;
}

Result<void> check_media_type(std::string_view text) {
  const auto token_end = [&](std::size_t i) {
    while (i < text.size() && http::is_http_token(text.substr(i, 1))) ++i;
    return i;
  };
  const auto skip_space = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  // With "text/plain; charset=utf-8" the type ends at 4, the subtype at 10, the parameter name
  // runs from 12 to 19 and the value from 20 to 25, the end of the text.
  std::size_t i = token_end(0);
  if (i == 0) return fail("invalid media type: missing type");
  if (i >= text.size() || text[i] != '/') return fail("invalid media type: missing '/'");
  const std::size_t sub = i + 1;
  i = token_end(sub);
  if (i == sub) return fail("invalid media type: missing subtype");
  for (;;) {
    i = skip_space(i);
    if (i == text.size()) return {};
    if (text[i] != ';') return fail("invalid media type: unexpected character at " + std::to_string(i));
    i = skip_space(i + 1);
    if (i == text.size()) return {};
    const std::size_t name = i;
    i = token_end(i);
    if (i == name || i >= text.size() || text[i] != '=') return fail("invalid media type: bad parameter");
    ++i;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash skips the character after it, so an escaped quote does not close the value;
        // a backslash at the very end moves i past the size, which the >= test below catches.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return fail("invalid media type: unterminated quoted value");
      ++i;
    } else {
      const std::size_t value = i;
      i = token_end(i);
      if (i == value) return fail("invalid media type: bad parameter value");
    }
  }
}

boost::asio::awaitable<Result<Json>> proxy_http(ProxyRequest p) {
  const std::string address = relay_address(p.base_url, p.path);
  if (!relay_scheme_ok(address)) co_return fail("unsupported url: " + address);
  auto method = http_method_from(p.method);
  if (!method) co_return fail("invalid method: " + method.error());

  http::Request req;
  req.method = std::move(*method);
  req.url = address;
  req.timeout = proxy_timeout(p.timeout_ms);
  // Form wins over json and json over text, so at most one of them becomes the body.
  if (p.form) {
    auto parts = form_parts(*p.form);
    if (!parts) co_return parts.failure();
    req.form = std::move(*parts);
  } else if (p.json) {
    req.body = p.json->dump();
    req.headers.push_back({"Content-Type", "application/json"});
  } else if (p.text) {
    req.body = std::move(*p.text);
  }
  for (auto& [name, value] : p.headers) req.headers.push_back({name, value});

  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail("request failed: " + started.error());
  std::unique_ptr<http::Exchange> exchange = std::move(*started);
  auto head = co_await exchange->head();
  if (!head) co_return fail("request failed: " + head.error());
  auto body = co_await exchange->read_all();
  if (!body) co_return fail("read body failed: " + body.error());

  std::optional<std::string> content_type = head->header("content-type");
  // A type with other bytes is dropped, so the page gets contentType null and the body as base64.
  if (content_type && !is_visible_ascii(*content_type)) content_type.reset();
  Json reply = Json::object();
  reply["status"] = head->status;
  reply["contentType"] = content_type ? Json(*content_type) : Json(nullptr);
  if (content_type && proxy_body_is_text(*content_type)) {
    reply["text"] = utf8_lossy(*body);
    reply["bytesB64"] = nullptr;
  } else {
    reply["text"] = nullptr;
    reply["bytesB64"] = base64_encode(*body);
  }
  co_return reply;
}

}  // namespace vornale
