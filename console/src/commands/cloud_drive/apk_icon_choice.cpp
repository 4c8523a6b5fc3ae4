/*
 * Chooses an icon image from a list of file names by name alone, without opening any file. There
 * are two routes: pick_icon_by_density takes images whose file name matches a known stem, while
 * pick_named_icon knows no stem and ranks whatever looks like an icon resource. Both scan the list
 * once, give ties to the later name, and return nullopt when nothing qualifies.
 */
#include "commands/cloud_drive/apk_icon_choice.hpp"

#include <algorithm>
#include <cctype>

namespace vornale {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values that
  // non-ASCII bytes can have as char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int density_rank(std::string_view name) {
  // Tested from longest to shortest, because "xxxhdpi" also contains all the shorter marks. Names
  // without any of them, such as mdpi ones, rank 0.
  if (name.find("xxxhdpi") != std::string_view::npos) return 4;
  if (name.find("xxhdpi") != std::string_view::npos) return 3;
  if (name.find("xhdpi") != std::string_view::npos) return 2;
  if (name.find("hdpi") != std::string_view::npos) return 1;
  return 0;
}

bool is_same_stem_image(std::string_view stem, std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "..") return false;
  const auto dot = last.rfind('.');
  // The last dot splits the name, so "icon.9.png" has the stem "icon.9" and does not match "icon".
  // A name like ".png" has no stem at all.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = lower(last.substr(dot + 1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") return false;
  return last.substr(0, dot) == stem;
}

std::optional<std::string> pick_icon_by_density(const std::vector<std::string>& names, std::string_view stem) {
  std::optional<std::string> best;
  int best_rank = -1;
  for (const auto& n : names) {
    if (!is_same_stem_image(stem, n)) continue;
    const int rank = density_rank(n);
    // Starting from -1, even a rank of 0 is accepted.
    if (rank >= best_rank) best_rank = rank, best = n;
  }
  return best;
}

bool is_icon_image_name(std::string_view name) {
  const std::string l = lower(name);
  if (l.find("mipmap") == std::string::npos && l.find("drawable") == std::string::npos) return false;
  return ends_with(l, ".png") || ends_with(l, ".jpg") || ends_with(l, ".jpeg") || ends_with(l, ".webp");
}

std::pair<int, int> icon_name_rank(std::string_view name) {
  // Lower-casing first makes the density marks match in any case here, while pick_icon_by_density
  // passes names unchanged.
  const std::string l = lower(name);
  const int launcher = l.find("launcher") != std::string::npos || l.find("icon") != std::string::npos ? 1 : 0;
  // Pairs compare their first part first, so a launcher icon at hdpi {1, 1} beats another image at
  // xxxhdpi {0, 4}.
  return {launcher, density_rank(l)};
}

std::optional<std::string> pick_named_icon(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::pair<int, int> best_rank{-1, -1};
  for (const auto& n : names) {
    if (!is_icon_image_name(n)) continue;
    const auto rank = icon_name_rank(n);
    if (rank >= best_rank) best_rank = rank, best = n;
  }
  return best;
}

}  // namespace vornale
