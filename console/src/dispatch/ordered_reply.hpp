#pragma once
// Replies whose object keys must reach the page in the order they were written. Json objects keep their keys
// sorted, so such a reply is built as an OrderedJson and carried to the page as its finished text.
#include "support/strict_json.hpp"

#include <optional>
#include <string>

namespace vornale {

using OrderedJson = nlohmann::ordered_json;

// Wraps the value for the reply path; invalid UTF-8 in its texts is replaced, never thrown on.
Json ordered_reply(const OrderedJson& value);

// The finished text of a reply made by ordered_reply, or none for any other value.
std::optional<std::string> ordered_reply_text(const Json& reply);

}  // namespace vornale
