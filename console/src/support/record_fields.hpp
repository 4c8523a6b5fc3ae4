#pragma once
// Records that the page may send either as an object or as an array of their field values in declaration
// order (the form a compact serialiser writes). The array is turned into the equivalent object, so one
// FieldReader reads both forms with the same texts.
#include "support/strict_json.hpp"

#include <initializer_list>
#include <string_view>

namespace vornale {

// An object is returned as it is; an array of min_len to fields.size() values becomes an object of the first
// fields; anything else fails ("invalid length 2, expected struct HostConfig with 5 elements", or the
// invalid-type text).
Result<Json> record_as_object(const Json& v, std::string_view type_name, std::initializer_list<const char*> fields,
                              std::size_t min_len);

}  // namespace vornale
