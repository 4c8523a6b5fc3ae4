#pragma once
// The download-and-install command's flow: refusals, the manifest check, stopping adb once an update is
// found that this install folder can take, the download with progress, and the verified install. One install
// runs at a time.
#include "commands/updater/updater_settings.hpp"
#include "dispatch/channel.hpp"
#include "support/result.hpp"
#include "support/updater_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace vornale {

// What the flow asks of the rest of the console.
struct InstallHooks {
  std::function<std::size_t()> casting_sessions;  // live device sessions watched by at least one viewer
  std::function<UpdaterSettings()> load_settings;
  std::function<void()> stop_adb;  // starts the adb server's stop, without waiting
};

// The reply {ok, message}, or a failure when the self-updater refuses the endpoint (not https).
boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_download_and_install(InstallHooks hooks, UpdaterHost host,
                                                                                     std::string base_url,
                                                                                     ChannelPtr on_progress);

}  // namespace vornale
