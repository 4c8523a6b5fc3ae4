/*
 * Builds the per-user folder paths from the environment and the home directory. The lookups create
 * and check nothing on disk: the one file read is user-dirs.dirs, and a source that yields no
 * usable path gives way to the next or to no value.
 */
#include "setup/app_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path in quotes.
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
  auto cfg = xdg_config_home();
  if (!cfg) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  static constexpr std::string_view KEY = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // The first line with this key decides: if its value is malformed or relative, later lines are
    // not tried and the caller falls back to ~/Documents.
    if (l.substr(0, KEY.size()) != KEY) continue;
    l.remove_prefix(KEY.size());
    if (l.size() < 2 || l.front() != '"') return std::nullopt;
    const auto close = l.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = l.substr(1, close - 1);
    static constexpr std::string_view HOME_PREFIX = "$HOME";
    if (value.substr(0, HOME_PREFIX.size()) == HOME_PREFIX) {
      // Leading slashes must go, because joining home with an absolute "/Documents" would drop
      // home. "$HOME/" alone yields home itself.
      value.remove_prefix(HOME_PREFIX.size());
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      return value.empty() ? home : home / fs::path(value);
    }
    fs::path p{std::string(value)};
    if (p.is_absolute()) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_app_data_dir() { return app_data_dir_for(APP_IDENTIFIER); }

std::optional<fs::path> legacy_app_data_dir(const fs::path& app_data_dir) {
  // A trailing slash leaves no filename, so "/d/app/" is first reduced to "/d/app"; otherwise its
  // parent would be the folder itself.
  const fs::path folder = app_data_dir.has_filename() ? app_data_dir : app_data_dir.parent_path();
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::nullopt;
  return parent / LEGACY_APP_IDENTIFIER;
}

std::optional<fs::path> documents_dir() {
  if (const char* v = std::getenv("XDG_DOCUMENTS_DIR"); v && fs::path(v).is_absolute()) return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto p = documents_from_user_dirs(*home)) return p;
  return *home / "Documents";
}

}  // namespace vornale
