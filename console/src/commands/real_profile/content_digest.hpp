#pragma once
// Content fingerprints of parameter sets and SHA-256 digests of files.
#include "support/strict_json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::size_t DIGEST_CHUNK_BYTES = 262144;
inline constexpr const char* OPEN_FILE_FAILED = "打开文件失败:";
inline constexpr int FINGERPRINT_MAX_DEPTH = 4096;

// The one parser of every fingerprint: plain JSON, the last of repeated keys wins; discarded when the text does
// not parse (a number out of range such as 1e400 included) or nests deeper than FINGERPRINT_MAX_DEPTH levels.
Json parse_fingerprint_json(std::string_view text);

// Compact text with object members in ascending byte order of their keys and no white space.
std::string canonical_json_text(const Json& v);

// SHA-256 of the canonical parameter text T (trimmed by the caller), joined by "|" with the canonical device data
// when both parse; of T's bytes when T is not JSON.
std::string content_fingerprint(std::string_view trimmed_custom, const std::optional<std::string>& devdata);

std::string sha256_hex(std::string_view bytes);
// Lowercase hexadecimal digits of a digest.
std::string hex_text(const unsigned char* bytes, unsigned n);

// The lowercased text after the last "." of the last path component ("/" or "\" separated); empty without a
// ".", when the "." comes first, or when nothing follows it.
std::string lower_extension(std::string_view name_or_path);

}  // namespace vornale
