#pragma once
// Which entry of a package holds its launcher icon, from entry names alone.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornale {

// 4 for "xxxhdpi", 3 "xxhdpi", 2 "xhdpi", 1 "hdpi", else 0 (case-sensitive).
int density_rank(std::string_view name);
// The entry's last component is a png/jpg/jpeg/webp picture whose stem is exactly `stem`.
bool is_same_stem_image(std::string_view stem, std::string_view name);
// Among pictures of that stem, the densest; the later one wins a tie.
std::optional<std::string> pick_icon_by_density(const std::vector<std::string>& names, std::string_view stem);
// A mipmap or drawable picture.
bool is_icon_image_name(std::string_view name);
// (launcher flag, density rank) of the lower-cased name.
std::pair<int, int> icon_name_rank(std::string_view name);
// The best-ranked icon picture; the later one wins a tie.
std::optional<std::string> pick_named_icon(const std::vector<std::string>& names);

}  // namespace vornale
