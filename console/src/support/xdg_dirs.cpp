/*
 * Resolves the user's folders from the environment afresh on each call, caching and creating
 * nothing. Each lookup tries its variable, then the home folder plus a fixed suffix, and hands an
 * empty optional up to the caller when both fail.
 */
#include "support/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> base_dir(const char* env, const char* under_home) {
  if (auto p = absolute_env(env)) return p;
  if (auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto p = absolute_env("HOME")) return p;
  // pw_dir points into storage a later getpwuid call may overwrite, so it is copied into a path
  // here.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> xdg_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> app_data_dir_for(std::string_view identifier) {
  auto base = xdg_data_home();
  // An empty identifier would give the data home itself.
  if (!base || identifier.empty()) return std::nullopt;
  return *base / identifier;
}

}  // namespace vornale
