/*
 * Builds the two JSON objects that report how a download ended; `ok` tells the receiver whether to
 * look for `path` or for `error`.
 */
#include "shell/download_event.hpp"

namespace vornale {

nlohmann::json download_saved_payload(const std::string& url, const std::string& name,
                                      const std::filesystem::path& path) {
  return {{"url", url}, {"name", name}, {"ok", true}, {"path", path.string()}};
}

nlohmann::json download_failed_payload(const std::string& url, const std::string& name, const std::string& error) {
  return {{"url", url}, {"name", name}, {"ok", false}, {"error", error}};
}

}  // namespace vornale
