#pragma once
// The release notes list from the release service, passed on unchanged.
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

struct ChangelogQuery {
  std::string base_url;
  std::optional<std::string> platform;
  std::optional<std::string> channel;
  std::optional<std::int64_t> limit;
};

// The address asked: platform and channel trimmed (defaults: the running platform, "stable"), the limit
// clamped to 1..50 (default 20). Empty when the base address is missing.
std::string changelog_url(const ChangelogQuery& q, const std::string& running_platform);

boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_changelog(ChangelogQuery q, std::string running_platform);

}  // namespace vornale
