/*
 * Converts between the vendor's loosely typed JSON and plain values, and builds the form bodies
 * and error texts used with it. The readers don't fail on an unexpected type: text falls back to
 * empty and integers to 0, so a caller can't tell a missing number from a real zero. Error texts
 * share one "QLM|code|text" layout, which the expiry check relies on. The functions keep no state
 * between calls.
 */
#include "commands/qlm_renew/qlm_values.hpp"

#include "db/text_trim.hpp"

#include <chrono>
#include <limits>

namespace vornale {

std::string qlm_form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Works byte by byte, so a multi-byte character becomes several escapes: "é b" gives "%C3%A9+b".
  // The byte must be unsigned, or the shift below could yield a negative index into HEX.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string qlm_form_body(const FormPairs& pairs) {
  std::string body;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    if (i > 0) body.push_back('&');
    // Keys are encoded as well as values, so a "&" or "=" inside either can't be read as a
    // separator.
    body += qlm_form_encode(key);
    body.push_back('=');
    body += qlm_form_encode(value);
  }
  return body;
}

std::string qlm_value_text(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  // Other types become compact JSON, such as 12 or true. The replace handler substitutes invalid
  // UTF-8, where the default one would throw.
  return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string qlm_value_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return qlm_value_text(it == object.end() ? nullptr : &*it);
}

namespace {

std::int64_t parse_decimal(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  // Accumulated as a negative number, so the int64 minimum reads too.
  std::int64_t value = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // Checks that value * 10 - d stays at or above MIN before computing it. Division truncates
    // toward zero, which makes the bound exact: with value at -922337203685477580, a digit 8
    // reaches MIN and a digit 9 returns 0.
    if (value < (MIN + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (negative) return value;
  // MIN has no positive counterpart in int64, so "9223372036854775808" without a minus sign reads
  // as 0.
  if (value == MIN) return 0;
  return -value;
}

}  // namespace

std::int64_t qlm_value_int(const Json* v) {
  if (!v) return 0;
  // Must come before the signed test, since the library's is_number_integer is also true for
  // unsigned numbers; a value above the int64 maximum gives 0.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_string()) return parse_decimal(trim_unicode_space(v->get_ref<const std::string&>()));
  return 0;
}

std::int64_t qlm_value_int(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return qlm_value_int(it == object.end() ? nullptr : &*it);
}

// Accepts 0 or 200 as an integer or as trimmed text. Strings are compared as text, so "00" is no
// success, and neither is a missing code, a boolean or a floating-point 200.0.
bool qlm_code_is_success(const Json* code) {
  if (!code) return false;
  if (code->is_number_unsigned()) {
    const auto u = code->get<std::uint64_t>();
    return u == 0 || u == 200;
  }
  if (code->is_number_integer()) {
    const auto i = code->get<std::int64_t>();
    return i == 0 || i == 200;
  }
  if (code->is_string()) {
    const std::string_view t = trim_unicode_space(code->get_ref<const std::string&>());
    return t == "0" || t == "200";
  }
  return false;
}

std::string qlm_error(std::string_view code, std::string_view text) {
  std::string out = "QLM|";
  out += code;
  out.push_back('|');
  out += text;
  return out;
}

// The closing bar is part of the match, so a longer code such as 30301 isn't taken for 3030.
bool qlm_is_session_expired(std::string_view error) { return error.rfind("QLM|3030|", 0) == 0; }

std::string qlm_first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut can't
  // split a valid UTF-8 character; n counts code points, not bytes.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::int64_t qlm_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t qlm_saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was crossed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace vornale
