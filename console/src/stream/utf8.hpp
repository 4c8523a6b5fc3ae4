#pragma once
// Text from peers (adb output, device messages) is read as UTF-8, never trusted to be valid.
#include <string>
#include <string_view>

namespace vornale {

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vornale
