#include "dispatch/ordered_reply.hpp"

#include <cstdint>

namespace vornale {

namespace {

// Binary values never come out of the JSON reader, so this subtype marks a finished reply text.
constexpr std::uint64_t ORDERED_TEXT_SUBTYPE = 0x4F;

}  // namespace

Json ordered_reply(const OrderedJson& value) {
  const std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), ORDERED_TEXT_SUBTYPE);
}

std::optional<std::string> ordered_reply_text(const Json& reply) {
  if (!reply.is_binary()) return std::nullopt;
  const auto& bytes = reply.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != ORDERED_TEXT_SUBTYPE) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vornale
