#pragma once
// Paths shown to the page: bytes that are not valid UTF-8 become U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8_lossy.hpp"

namespace vornale {

inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// A path's components as a comparison sees them: repeated and trailing separators and "." inside the path
// make no difference ("/a//b/", "/a/./b" and "/a/b" are the same path).
std::vector<std::filesystem::path> path_components(const std::filesystem::path& p);

// Orders paths by their components, for sets of paths.
struct PathComponentsLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return path_components(a) < path_components(b);
  }
};

}  // namespace vornale
