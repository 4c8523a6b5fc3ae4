#pragma once
// The framework's path group: folder look-up by base directory and lexical path operations (nothing here
// touches the disk; `resolve` joins onto the working folder).
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vornale {

// The base directories a page may name, by the numbers the page side uses.
enum class BaseDirectory : int {
  AUDIO = 1, CACHE, CONFIG, DATA, LOCAL_DATA, DOCUMENT, DOWNLOAD, PICTURE, PUBLIC, VIDEO, RESOURCE, TEMP,
  APP_CONFIG, APP_DATA, APP_LOCAL_DATA, APP_CACHE, APP_LOG, DESKTOP, EXECUTABLE, FONT, HOME, RUNTIME, TEMPLATE,
};

using BaseDirectoryLookup = std::function<std::optional<std::filesystem::path>(BaseDirectory)>;

// Runs `plugin:path|<name>` with its argument object. Unknown names fail with "Command {} not found".
Result<nlohmann::json> path_command(std::string_view name, const nlohmann::json& body,
                                    const BaseDirectoryLookup& lookup);

}  // namespace vornale
