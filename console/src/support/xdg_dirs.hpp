#pragma once
// The user's base folders by the XDG base-directory rules: a variable that is unset, empty or relative is
// ignored and the default under the home folder is used. Every folder of the console is found through here.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vornale {

// $HOME when set and absolute, else the password database's entry; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME or ~/.local/share; $XDG_CACHE_HOME or ~/.cache; $XDG_CONFIG_HOME or ~/.config.
std::optional<std::filesystem::path> xdg_data_home();
std::optional<std::filesystem::path> xdg_cache_home();
std::optional<std::filesystem::path> xdg_config_home();

// The application-data folder of an application identifier: the data home, then the identifier.
std::optional<std::filesystem::path> app_data_dir_for(std::string_view identifier);

}  // namespace vornale
