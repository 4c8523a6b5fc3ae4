#pragma once
// One message of the page's command bridge, and the reply envelope it gets back.
#include "support/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view BAD_KEY_TEXT = "invalid invoke key";

struct PageCall {
  std::string command;  // "plugin:window|set_size" or a console command name
  std::string body;     // the JSON text of the argument object
};

// The largest call: files up to 512 MiB cross as Base64 in one command (a dropped file read, a staged package,
// an upload to an instance), about 683 MiB, plus the call's envelope.
inline constexpr std::size_t PAGE_CALL_MAX_BYTES = 704ull * 1024 * 1024;

// The page posts the invoke key, a line feed, then {"cmd": text, "body": JSON text of an object}. The key is
// checked before anything else is read, so a page without it cannot make the console parse a large body.
Result<PageCall> parse_page_call(std::string_view message, std::string_view key, std::size_t max_bytes = PAGE_CALL_MAX_BYTES);

// The texts the page's call resolves with: {"ok":true,"v":<result>} or {"ok":false,"e":"<error>"}.
std::string reply_ok_envelope(std::string_view result_json);
std::string reply_error_envelope(std::string_view error);

}  // namespace vornale
