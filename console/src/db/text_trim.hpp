#pragma once
// Trimming of Unicode white space (support/unicode_space.hpp) at both ends of a UTF-8 text.
#include <string_view>

namespace vornale {

std::string_view trim_unicode_space(std::string_view text);

}  // namespace vornale
