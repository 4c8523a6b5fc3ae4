#pragma once
// Installing a drive package on an instance through its box: the package is served on the LAN file server,
// the box is asked to fetch and install it, its install job is followed, and the instance is then asked
// through the box's automation agent which version it really holds.
#include "commands/cloud_drive/push_item_updates.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vornale {

struct PushOutcome {
  std::int64_t transferred = 0;
  std::optional<std::string> note;
};

// What the box said about the install on this instance.
enum class InstallClass { CONFIRMED, REFUSED, UNKNOWN };

struct InstallVerdict {
  InstallClass kind = InstallClass::UNKNOWN;
  std::string text;  // refused and unknown only
};

// What the instance holds; `found` needs a name or a code.
struct DeviceCheck {
  enum class Kind { FOUND, NOT_FOUND, UNAVAILABLE } kind = Kind::UNAVAILABLE;
  std::optional<std::string> version_name;
  std::optional<std::string> version_code;
};

// A box's name for an instance matches the container: equal, or one is the other plus "-", "." or "_" and more.
bool container_name_matches(const std::string& name, const std::string& container);

// The version lines of `dumpsys package` output (later lines win; empty values ignored).
DeviceCheck read_dumpsys_versions(const std::string& output);

// The item's result from the verdict and the device check: success with its note, or the failure text.
Result<PushOutcome> compose_install_outcome(const PushItem& item, const InstallVerdict& verdict, const DeviceCheck& check);

// POSTs the JSON body to the agent at base + path: the reply's data, or the error text.
boost::asio::awaitable<Result<Json>> drive_rpa_agent_post(const PushContext& c, std::string base,
                                                         std::string path, Json body);

boost::asio::awaitable<Result<PushOutcome>> push_install_item(const PushContext& c, const PushItem& item);

}  // namespace vornale
