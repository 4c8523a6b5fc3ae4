#pragma once
// Text from peers and file names is read as UTF-8, never trusted to be valid: each maximal ill-formed subpart
// becomes one U+FFFD.
#include <string>
#include <string_view>

namespace vornale {

std::string utf8_lossy(std::string_view bytes);
// The same, keeping the bytes' own buffer when they are valid already.
std::string utf8_lossy_owned(std::string&& bytes);

}  // namespace vornale
