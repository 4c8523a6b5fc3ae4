#pragma once
// Where a download a page starts is saved.
#include <filesystem>
#include <set>
#include <string_view>

namespace vornale {

// `suggested` as a file name in `folder`: a separator in it becomes "_", and an empty name, "." or ".." becomes
// "download". When that name is taken (by any entry, a dangling link too), "<stem> (n)<extension>" with the
// smallest free n: an earlier file of the same name is never overwritten. Names in `held` count as taken too,
// whether a file has them or not.
std::filesystem::path download_destination(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::set<std::filesystem::path>& held = {});

}  // namespace vornale
