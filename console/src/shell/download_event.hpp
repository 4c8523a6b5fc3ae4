#pragma once
// Tells the page that started a download how it ended: the event "download-ended" with {url, name, ok: true,
// path} once the file is saved, or {url, name, ok: false, error} when it failed. `url` is the address the page
// downloaded (the page tells its own downloads apart by it), `name` the file name it suggested.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace vornale {

inline constexpr const char* DOWNLOAD_ENDED_EVENT = "download-ended";

nlohmann::json download_saved_payload(const std::string& url, const std::string& name,
                                      const std::filesystem::path& path);
nlohmann::json download_failed_payload(const std::string& url, const std::string& name, const std::string& error);

}  // namespace vornale
