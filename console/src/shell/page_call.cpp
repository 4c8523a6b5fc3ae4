/*
 * Splits a bridge message into command and argument text, and builds the JSON replies.
 * parse_page_call goes from cheap to costly: key line, size, then parsing.
 */
#include "shell/page_call.hpp"

#include "shell/invoke_key.hpp"

#include <nlohmann/json.hpp>

namespace vornale {

Result<PageCall> parse_page_call(std::string_view message, std::string_view key, std::size_t max_bytes) {
  const auto line_end = message.find('\n');
  if (line_end == std::string_view::npos || !invoke_key_equals(key, message.substr(0, line_end)))
    return fail(std::string(BAD_KEY_TEXT));
  message.remove_prefix(line_end + 1);
  // The limit counts only what follows the key line.
  if (message.size() > max_bytes) return fail("call too large");
  // With exceptions off, bad JSON yields a discarded value, which the is_object test also rejects.
  const auto j = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return fail("malformed call");
  // The pointers refer into j, so the strings are copied before it goes out of scope.
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* cmd = text("cmd");
  const std::string* body = text("body");
  if (!cmd || !body) return fail("malformed call");
  return PageCall{*cmd, *body};
}

std::string reply_ok_envelope(std::string_view result_json) {
  std::string out = "{\"ok\":true,\"v\":";
  // The result is inserted unparsed and must already be valid JSON.
  out += result_json.empty() ? std::string_view("null") : result_json;
  out += "}";
  return out;
}

std::string reply_error_envelope(std::string_view error) {
  // The replace handler substitutes invalid UTF-8, on which a default dump would throw.
  return "{\"ok\":false,\"e\":" + nlohmann::json(std::string(error)).dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace) +
         "}";
}

}  // namespace vornale
