/*
 * Turns the bridge source into a script for one window by replacing its placeholders, each with a
 * value escaped for a single-quoted string.
 */
#include "shell/page_script.hpp"

namespace vornale {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder
  // cannot make this loop endlessly.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Values go inside single-quoted script strings: escape what could end them.
std::string script_string_body(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    // A raw line break would end the string literal, and "<" could begin a closing script tag.
    // They become hexadecimal escapes: a line feed is written \x0a and "<" is \x3c.
    if (c == '\n' || c == '\r' || c == '<') {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(HEX[(c >> 4) & 15]);
      out.push_back(HEX[c & 15]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string bridge_script(std::string_view source, std::string_view key, std::string_view label,
                          std::string_view origin, std::string_view version, std::string_view painting) {
  std::string script(source);
  replace_all(script, "__VORNALE_KEY__", script_string_body(key));
  replace_all(script, "__VORNALE_LABEL__", script_string_body(label));
  replace_all(script, "__VORNALE_ORIGIN__", script_string_body(origin));
  replace_all(script, "__VORNALE_VERSION__", script_string_body(version));
  replace_all(script, "__VORNALE_PAINTING__", script_string_body(painting));
  return script;
}

}  // namespace vornale
