/*
 * Checks JSON text against the grammar without building a document, and words the first fault with
 * its line and column. One cursor moves forward through the text; value picks a reader by the
 * first byte, and array and object call value again for what they hold. A reader that fails stores
 * its message and returns false, which its callers pass straight up, so the first fault is the one
 * reported. validate_json_text puts the caller's label in front of it.
 */
#include "commands/rpa/json_text_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornale {

namespace {

// A recursive-descent reader that only checks. Positions follow the usual reader convention: a fault at a
// byte counts that byte as read (1-based column); running out of input points at the last byte read.
class GrammarCheck {
 public:
  explicit GrammarCheck(std::string_view text) : s_(text) {}

  std::string run() {
    skip_ws();
    // The extra one is there because array and object decrement before testing for zero: starting
    // from 128, the 127th nested level leaves 1 and passes, and the 128th reaches 0 and fails.
    if (!value(JSON_TEXT_MAX_NESTING + 1)) return fault_;
    skip_ws();
    if (i_ < s_.size()) return at_byte("trailing characters");
    return {};
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  // Line and column after `consumed` bytes.
  std::string position(std::size_t consumed) const {
    // Columns are bytes since the last newline, not characters. For "1 x" the fault is at index 2,
    // so 3 bytes count as read and the column is 3. A raw newline inside a string counts as read
    // too, which puts that fault at column 0 of the next line.
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < consumed && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    const std::size_t end = consumed < s_.size() ? consumed : s_.size();
    return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  }
  std::string at_byte(const char* what) const { return what + position(i_ + 1); }
  bool fail_at_byte(const char* what) {
    fault_ = at_byte(what);
    return false;
  }
  bool fail_at_end(const char* what) {
    fault_ = what + position(s_.size());
    return false;
  }

  // Expects white space to be skipped already and, on success, leaves the cursor just past the
  // value. The depth is passed by value, so siblings get the same allowance.
  bool value(int depth_left) {
    if (eof()) return fail_at_end("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(depth_left);
      case '[': return array(depth_left);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail_at_byte("expected value");
    }
  }

  bool literal(std::string_view word) {
    // The first letter was matched by value. What follows the word is left to the caller: "truex"
    // passes here, and run then reports trailing characters at column 5.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (eof()) return fail_at_end("EOF while parsing a value");
      if (peek() != word[k]) return fail_at_byte("expected ident");
    }
    return true;
  }

  bool digits() {
    bool any = false;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      ++i_;
      any = true;
    }
    return any;
  }

  bool number() {
    if (peek() == '-') {
      ++i_;
      if (eof()) return fail_at_end("EOF while parsing a value");
    }
    // A leading zero must stand alone in the integer part, so "01" fails at column 2 while "0.5"
    // goes on to the fraction.
    if (peek() == '0') {
      ++i_;
      if (!eof() && peek() >= '0' && peek() <= '9') return fail_at_byte("invalid number");
    } else if (!digits()) {
      return fail_at_byte("invalid number");
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (eof()) return fail_at_end("EOF while parsing a value");
      if (!digits()) return fail_at_byte("invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return fail_at_end("EOF while parsing a value");
      if (!digits()) return fail_at_byte("invalid number");
    }
    return true;
  }

  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    ++i_;  // opening quote
    for (;;) {
      if (eof()) return fail_at_end("EOF while parsing a string");
      // Unsigned, so that bytes of 0x80 and above cannot turn negative and be taken for control
      // characters below 0x20.
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (eof()) return fail_at_end("EOF while parsing a string");
      const char e = peek();
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (eof()) return fail_at_end("EOF while parsing a string");
          if (!is_hex(peek())) return fail_at_byte("invalid escape");
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return fail_at_byte("invalid escape");
      ++i_;
    }
  }

  bool array(int depth_left) {
    if (--depth_left == 0) return fail_at_byte("recursion limit exceeded");
    ++i_;
    skip_ws();
    if (eof()) return fail_at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth_left)) return false;
      skip_ws();
      if (eof()) return fail_at_end("EOF while parsing a list");
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_at_byte("expected `,` or `]`");
      ++i_;
      skip_ws();
      // Caught here because value would only say "expected value" for the bracket. Input that ends
      // after the comma is left to value, which reports the EOF.
      if (!eof() && peek() == ']') return fail_at_byte("trailing comma");
    }
  }

  // Key names are not compared, so a repeated key passes.
  bool object(int depth_left) {
    if (--depth_left == 0) return fail_at_byte("recursion limit exceeded");
    ++i_;
    skip_ws();
    if (eof()) return fail_at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (peek() != '"') return fail_at_byte("key must be a string");
      if (!string()) return false;
      skip_ws();
      if (eof()) return fail_at_end("EOF while parsing an object");
      if (peek() != ':') return fail_at_byte("expected `:`");
      ++i_;
      skip_ws();
      if (!value(depth_left)) return false;
      skip_ws();
      if (eof()) return fail_at_end("EOF while parsing an object");
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return fail_at_byte("expected `,` or `}`");
      ++i_;
      skip_ws();
      // The top of the loop peeks at the next byte without a check of its own, so the end has to
      // be ruled out here.
      if (eof()) return fail_at_end("EOF while parsing a value");
      if (peek() == '}') return fail_at_byte("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string fault_;
};

}  // namespace

std::string json_text_fault(std::string_view text) { return GrammarCheck(text).run(); }

Result<void> validate_json_text(std::string_view label, std::string_view text) {
  std::string fault = json_text_fault(text);
  if (fault.empty()) return {};
  return fail(std::string(label) + " 不是合法 JSON: " + fault);
}

}  // namespace vornale
