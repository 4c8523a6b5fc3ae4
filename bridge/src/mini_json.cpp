/*
 * Reads one JSON value by recursive descent over a view of the text and quotes strings for
 * replies. A single position moves forward through the input, and each parsing step leaves it just
 * behind what it consumed. Any failure passes up as nullopt or false and ends the whole parse, so
 * a partly filled value never reaches the caller.
 */
#include "mini_json.hpp"

#include <cstdio>
#include <cstdlib>

namespace zqw {
namespace {

// The bytes 0x85 and 0xa0 count as spaces in their own right, in line with string(), which also
// takes each high byte as one character.
bool is_space(unsigned char c) { return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xa0; }
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<JsonValue> document() {
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_space();
    // Anything but whitespace after the value makes the whole text invalid, so "{} x" is refused.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && is_space(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool word(std::string_view w) {
    // Near the end of the text substr returns a shorter piece, which simply fails to match.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  std::optional<JsonValue> value(int depth) {
    // The outermost value has depth 0, so an element inside 65 nested arrays would have depth 65
    // and is refused.
    if (depth > JSON_MAX_DEPTH) return std::nullopt;
    skip_space();
    if (pos_ >= s_.size()) return std::nullopt;
    JsonValue v;
    const char c = s_[pos_];
    if (c == 'n') {
      if (!word("null")) return std::nullopt;
    } else if (c == 't' || c == 'f') {
      v.kind = JsonValue::Kind::BOOL;
      v.boolean = c == 't';
      if (!word(c == 't' ? "true" : "false")) return std::nullopt;
    } else if (c == '"') {
      v.kind = JsonValue::Kind::STRING;
      if (!string(v.text)) return std::nullopt;
    } else if (c == '[') {
      ++pos_;
      v.kind = JsonValue::Kind::ARRAY;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        skip_space();
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') {
          ++pos_;
          return v;
        }
        return std::nullopt;
      }
    } else if (c == '{') {
      ++pos_;
      v.kind = JsonValue::Kind::OBJECT;
      for (;;) {
        skip_space();
        // Since commas are merely skipped, {,"a":1 "b":2} reads as two members.
        while (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          skip_space();
        }
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == '}') {
          ++pos_;
          return v;
        }
        if (s_[pos_] != '"') return std::nullopt;
        std::string key;
        if (!string(key)) return std::nullopt;
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
        ++pos_;
        auto member = value(depth + 1);
        if (!member) return std::nullopt;
        // Key and value are added together, and only once the value has parsed, which keeps the
        // two vectors parallel for find().
        v.keys.push_back(std::move(key));
        v.items.push_back(std::move(*member));
      }
    } else if (is_number_char(c)) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && is_number_char(s_[pos_])) ++pos_;
      // Copied because strtod needs a terminated string, which a view does not promise.
      const std::string run(s_.substr(start, pos_ - start));
      char* end = nullptr;
      v.kind = JsonValue::Kind::NUMBER;
      v.number = std::strtod(run.c_str(), &end);
      // The number must use up the whole run: "+.5" passes as 0.5, while "1-2" stops after the 1
      // and is refused.
      if (end != run.c_str() + run.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    return v;
  }

  // From the opening quote to the next unescaped quote.
  bool string(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        // Taking the escaped byte here keeps it away from the quote test above, so an escaped
        // quote does not end the string.
        c = static_cast<unsigned char>(s_[pos_++]);
        if (c == 'n') c = '\n';
        else if (c == 'r') c = '\r';
        else if (c == 't') c = '\t';
      }
      // Splits the code into two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9.
      if (c >= 0x80) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// The result points into items, so it is valid only while this value lives and its items stay
// unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::OBJECT) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zqw
