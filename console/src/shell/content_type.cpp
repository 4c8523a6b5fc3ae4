/*
 * Picks a MIME type in two stages: the text after the last dot of the path's final segment is
 * looked up in a fixed table, and only when nothing matches there are the leading bytes compared
 * with known signatures. If both stages fail the answer is application/octet-stream, so the result
 * is never empty. The views returned point at string literals and stay valid for the whole run.
 */
#include "shell/content_type.hpp"

#include <array>
#include <utility>

namespace vornale {

namespace {

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> BY_EXTENSION{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
}};

// Lowers only `a`, and only its ASCII letters, so `b` must already be lowercase, as the table's
// keys are: "PNG" matches "png".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

std::string_view sniff(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  // RIFF is a container that other formats such as WAV use too, so the tag at offset 8 decides.
  // The size check comes first because substr(8, 4) throws on input shorter than 8 bytes.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts_with(bytes, "GIF8")) return "image/gif";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  // The explicit length matters: the signature starts with a zero byte, where a plain literal
  // would end and leave an empty prefix that matches everything.
  if (starts_with(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts_with(bytes, "<!DOCTYPE html") || starts_with(bytes, "<!doctype html") || starts_with(bytes, "<html"))
    return "text/html";
  if (starts_with(bytes, "<svg") || starts_with(bytes, "<?xml")) return "image/svg+xml";
  return OCTET_STREAM;
}

}  // namespace

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    // "/assets/logo.min.SVG" gives "SVG"; a name ending in a dot gives an empty extension, which
    // no entry matches.
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& [known, type] : BY_EXTENSION) {
      if (equal_ignoring_case(ext, known)) return type;
    }
  }
  return sniff(bytes);
}

}  // namespace vornale
