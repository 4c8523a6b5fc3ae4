/*
 * Gives a record sent as an array the shape of an object by pairing values with field names by
 * position; an object passes through with its keys unchecked.
 */
#include "support/record_fields.hpp"

namespace vornale {

Result<Json> record_as_object(const Json& v, std::string_view type_name, std::initializer_list<const char*> fields,
                              std::size_t min_len) {
  if (v.is_object()) return v;
  const std::string type = "struct " + std::string(type_name);
  if (!v.is_array()) return fail(invalid_type(v, type));
  if (v.size() < min_len || v.size() > fields.size()) {
    return fail("invalid length " + std::to_string(v.size()) + ", expected " + type + " with " +
                std::to_string(fields.size()) + " elements");
  }
  Json obj = Json::object();
  auto name = fields.begin();
  // The length check above keeps name inside fields. With fields a, b, c and min_len 2, [1, 2]
  // becomes {"a": 1, "b": 2} and c is simply absent.
  for (const auto& value : v) obj[*name++] = value;
  return obj;
}

}  // namespace vornale
