#pragma once
// The update check: asks the release service whether a newer console exists for this installation's channel,
// at most once per six hours unless forced, and answers one record of fixed shape whatever happened.
#include "commands/updater/updater_settings.hpp"
#include "support/updater_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::int64_t CHECK_THROTTLE_SECONDS = 21599;

// Trims white space at both ends, then every trailing "/"; empty means no address.
std::string normalize_base_url(std::string_view base);
// major × 1000000 + minor × 1000 + patch, with the lenient reading of each part ("2.10.5rc1" gives 2010005).
std::int64_t version_code_of(std::string_view version);
// "503 Service Unavailable"; "<unknown status code>" stands in for a missing phrase.
std::string updater_status_text(int status);

using UnixClock = std::function<std::int64_t()>;
// Whole seconds since the epoch (0 before it).
std::int64_t system_unix_seconds();

boost::asio::awaitable<nlohmann::ordered_json> updater_check(std::shared_ptr<AliasDb> db, UpdaterHost host,
                                                             std::string base_url, bool force, UnixClock now);

}  // namespace vornale
