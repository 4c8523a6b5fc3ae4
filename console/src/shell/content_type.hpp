#pragma once
// The content type of a served file, from its name's extension, else from its first bytes.
#include <string_view>

namespace vornale {

std::string_view content_type_for(std::string_view path, std::string_view bytes);

}  // namespace vornale
