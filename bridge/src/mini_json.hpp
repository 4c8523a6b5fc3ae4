#pragma once
// The bridge's own JSON reader for request lines (a deliberately small subset, see parse_json) and the
// escaping of texts written into replies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqw {

struct JsonValue {
  enum class Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = Kind::NUL;
  bool boolean = false;
  double number = 0;
  std::string text;                // STRING
  std::vector<JsonValue> items;    // ARRAY elements, or OBJECT member values
  std::vector<std::string> keys;   // OBJECT member keys, parallel to items

  // The first member with this key (keys may repeat); null when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;
};

// Nesting deeper than this is refused, so a hostile line cannot exhaust a thread's stack.
inline constexpr int JSON_MAX_DEPTH = 64;

// One value, whitespace around it allowed, nothing else; nullopt on any error.
// Strings: a backslash takes the next byte literally except n, r, t; bytes 0x80 and above each become the
// character of that code (two UTF-8 bytes). Numbers: the longest run of 0-9 + - . e E, read as a double.
// Objects: commas between members are skipped wherever they stand; arrays need exactly one comma between items.
std::optional<JsonValue> parse_json(std::string_view text);

// The text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace zqw
