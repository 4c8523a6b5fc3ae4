#pragma once
// The vendor's wire forms, apart from any I/O: the form encoding of its posts, how its loosely typed values
// are read, its envelope's success rule, and the console's "QLM|<code>|<text>" error strings.
#include "support/strict_json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* QLM_FORM_CONTENT_TYPE = "application/x-www-form-urlencoded; charset=UTF-8";
inline constexpr const char* QLM_LANG = "zh_cn";

// Letters, digits and "-._~" as they are, a space as "+", every other byte as %XX (upper-case hex).
std::string qlm_form_encode(std::string_view text);
// key=value pairs in the given order, joined by "&".
std::string qlm_form_body(const FormPairs& pairs);

// Missing or null: ""; a string as it is; anything else its compact JSON text.
std::string qlm_value_text(const Json* v);
std::string qlm_value_text(const Json& object, std::string_view key);
// An integer as it is (0 above the signed range); a string trimmed and read as a decimal integer with an
// optional sign (0 when it is anything else); 0 for every other value.
std::int64_t qlm_value_int(const Json* v);
std::int64_t qlm_value_int(const Json& object, std::string_view key);

// The envelope's code means success: the integer 0 or 200, or a string that trims to "0" or "200".
bool qlm_code_is_success(const Json* code);

// "QLM|" + code + "|" + text.
std::string qlm_error(std::string_view code, std::string_view text);
// The vendor's "session expired" answer, which an authenticated call answers by signing in again once.
bool qlm_is_session_expired(std::string_view error);

// The first n Unicode characters of a UTF-8 text.
std::string qlm_first_chars(std::string_view text, std::size_t n);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t qlm_now_ms();
// a + b, held at the int64 range.
std::int64_t qlm_saturating_add(std::int64_t a, std::int64_t b);

}  // namespace vornale
