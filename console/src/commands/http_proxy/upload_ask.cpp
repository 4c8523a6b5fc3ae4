/*
 * Reads an upload request's target into a checked record and holds the two tests of who is asking.
 * read_upload_ask collects the query parameters first, refusing unknown and repeated ones, then
 * checks the values and fills in defaults; the first fault ends it with a text. upload_url builds
 * the address from the record's host and port alone.
 */
#include "commands/http_proxy/upload_ask.hpp"

#include "commands/http_proxy/proxy_http.hpp"
#include "shell/app_context.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vornale {

namespace {

// Characters such as ":", "/" and "@" are refused, so the host cannot bring its own port, path or
// user part into upload_url.
bool host_ok(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

bool name_ok(std::string_view n) {
  if (n.empty() || n.size() > 1024) return false;
  // The cast keeps UTF-8 names: as a signed char, their bytes from 0x80 up would be negative and
  // count as below 0x20.
  return std::none_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "80a" fails by its end pointer, while 70000 fails
  // as out of range for a 16-bit port.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<UploadAsk> read_upload_ask(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return fail("upload: bad request target");
  if (url->encoded_path() != UPLOAD_ENDPOINT_PATH) return fail("upload: unknown path");
  std::optional<std::string> host, port, name, type, timeout;
  // Values come percent-decoded, so the checks see the real characters: "%0A" in a name is refused
  // as a control character.
  for (auto p : url->params()) {
    std::optional<std::string>* slot = p.key == "host"        ? &host
                                       : p.key == "port"      ? &port
                                       : p.key == "name"      ? &name
                                       : p.key == "type"      ? &type
                                       : p.key == "timeoutMs" ? &timeout
                                                              : nullptr;
    if (!slot) return fail("upload: unknown parameter " + std::string(p.key));
    if (*slot) return fail("upload: repeated parameter " + std::string(p.key));
    *slot = std::string(p.value);
  }
  if (!host || !host_ok(*host)) return fail("upload: bad host");
  auto port_number = port ? number<std::uint16_t>(*port) : std::nullopt;
  if (!port_number || *port_number == 0) return fail("upload: bad port");
  if (!name || !name_ok(*name)) return fail("upload: bad file name");
  UploadAsk ask{*host, *port_number, *name, "application/octet-stream", PROXY_DEFAULT_TIMEOUT};
  // An empty type counts as absent, but an empty timeoutMs is refused by number().
  if (type && !type->empty()) {
    if (auto ok = check_media_type(*type); !ok) return fail("invalid content-type: " + ok.error());
    ask.content_type = *type;
  }
  if (timeout) {
    auto ms = number<std::uint64_t>(*timeout);
    if (!ms) return fail("upload: bad timeoutMs");
    ask.timeout = proxy_timeout(*ms);
  }
  return ask;
}

std::string upload_url(const UploadAsk& ask) {
  return "http://" + ask.host + ":" + std::to_string(ask.port) + "/upload";
}

bool upload_origin_allowed(std::string_view origin) {
#ifdef VORNALE_DEV_SERVER
  if (origin == DEV_SERVER_ORIGIN) return true;
#endif
  return origin == APP_ORIGIN;
}

bool upload_token_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace vornale
