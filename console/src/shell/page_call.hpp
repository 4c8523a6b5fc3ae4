#pragma once
// One message of the page's command bridge, and the reply envelope it gets back.
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

struct PageCall {
  std::string key;      // the invoke key the page was given
  std::string command;  // "plugin:window|set_size" or a console command name
  std::string body;     // the JSON text of the argument object
};

// The page posts {"key": text, "cmd": text, "body": JSON text of an object}.
Result<PageCall> parse_page_call(std::string_view message);

// The texts the page's call resolves with: {"ok":true,"v":<result>} or {"ok":false,"e":"<error>"}.
std::string reply_ok_envelope(std::string_view result_json);
std::string reply_error_envelope(std::string_view error);

}  // namespace vornale
