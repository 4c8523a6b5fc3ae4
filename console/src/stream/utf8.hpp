#pragma once
// Text from peers (adb output, device messages) is read as UTF-8, never trusted to be valid.
#include <string>
#include <string_view>

#include "support/utf8_lossy.hpp"

namespace vornale {


}  // namespace vornale
