#pragma once
// Reading the text adb and the device print: substring tests, UTF-8 steps, Unicode trimming, lines.
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline bool text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The length of the UTF-8 sequence that starts with this byte; a stray byte counts alone.
std::size_t utf8_sequence_length(unsigned char lead);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// The text's lines (split at line feeds), each trimmed of white space (a carriage return included).
std::vector<std::string> trimmed_lines(std::string_view text);

}  // namespace vornale
