#pragma once
// Paths shown to the page: bytes that are not valid UTF-8 become U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornale {

std::string utf8_lossy(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace vornale
