#include "commands/rpa/model_endpoint.hpp"

#include "db/text_trim.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace vornale {

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

Result<std::string> normalize_model_base_url(std::string_view base) {
  std::string text(trim_unicode_space(base));
  while (!text.empty() && text.back() == '/') text.pop_back();

  // An RFC 3986 parser with the refusals of the browsers' URL rules added where they matter here: a special
  // scheme needs a host, and a port fits 16 bits.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(MODEL_URL_INVALID_TEXT);
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (is_special_scheme(scheme) && scheme != "file") {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail(MODEL_URL_INVALID_TEXT);
    const auto port = parsed->port();
    if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) return fail(MODEL_URL_INVALID_TEXT);
  }
  if (scheme != "http" && scheme != "https") return fail(MODEL_URL_REFUSED_TEXT);
  // A bare "?" or "#" counts as a query or fragment.
  if (!parsed->encoded_user().empty() || parsed->has_password() || parsed->has_query() || parsed->has_fragment())
    return fail(MODEL_URL_REFUSED_TEXT);

  std::string endpoint = text;
  if (!(endpoint.size() >= 3 && endpoint.compare(endpoint.size() - 3, 3, "/v1") == 0)) endpoint += "/v1";
  return endpoint + "/chat/completions";
}

Result<bool> same_model_endpoint(std::string_view a, std::string_view b) {
  auto ea = normalize_model_base_url(a);
  if (!ea) return ea.failure();
  auto eb = normalize_model_base_url(b);
  if (!eb) return eb.failure();
  return *ea == *eb;
}

}  // namespace vornale
