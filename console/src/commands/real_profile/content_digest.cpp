/*
 * Reduces JSON to one canonical spelling before hashing, so texts that differ only in white space
 * or key order get the same fingerprint. content_fingerprint parses and rewrites its inputs, then
 * passes the joined text to sha256_hex, which formats through hex_text. A caller that digests a
 * file piece by piece can use hex_text directly.
 */
#include "commands/real_profile/content_digest.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace vornale {

std::string hex_text(const unsigned char* bytes, unsigned n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0x0f]);
  }
  return out;
}

Json parse_fingerprint_json(std::string_view text) {
  int deepest = 0;
  // Only records the depth: returning true keeps each parsed value, so the callback filters
  // nothing out.
  auto track = [&deepest](int depth, Json::parse_event_t, Json&) {
    deepest = std::max(deepest, depth);
    return true;
  };
  Json v = Json::parse(text, track, /*allow_exceptions=*/false);
  // The compact writer recurses once per level: a text nested deeper would overflow the stack.
  if (deepest > FINGERPRINT_MAX_DEPTH) return Json(Json::value_t::discarded);
  return v;
}

// Invalid UTF-8 in a string is written as U+FFFD, where the default handler would throw.
std::string canonical_json_text(const Json& v) {
  // nlohmann keeps object members in a std::map, so its compact form already lists keys in byte order.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string content_fingerprint(std::string_view trimmed_custom, const std::optional<std::string>& devdata) {
  const Json custom = parse_fingerprint_json(trimmed_custom);
  if (custom.is_discarded()) return sha256_hex(trimmed_custom);
  std::string input = canonical_json_text(custom);
  if (devdata) {
    const Json data = parse_fingerprint_json(*devdata);
    // Device data that does not parse adds nothing, not even the "|". For {"b":1, "a":2} with
    // device data { } the hashed text is {"a":2,"b":1}|{}.
    if (!data.is_discarded()) input += "|" + canonical_json_text(data);
  }
  return sha256_hex(input);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex_text(md, n);
}

std::string lower_extension(std::string_view name_or_path) {
  const auto sep = name_or_path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name_or_path : name_or_path.substr(sep + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace vornale
