#pragma once
// Everything the shell needs before the application is built: identity, the window table, the page origin,
// the permission grant, the updater's settings and the embedded interface. Built once, at start-up, on a
// thread of its own.
#include "shell/acl.hpp"
#include "shell/asset_table.hpp"
#include "shell/window_config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::string_view APP_SCHEME = "vornale";
inline constexpr std::string_view APP_ORIGIN = "vornale://localhost";
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://127.0.0.1:1420";

struct UpdaterConfig {
  std::string pubkey;  // base64 of a two-line minisign public key text
  std::string windows_install_mode = "passive";
  std::vector<std::string> endpoints;  // none: the update commands pass the manifest address per call
  bool allow_plain_transport = false;
};

struct PackageInfo {
  std::string product_name;
  std::string version;  // "0.1.7"
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string identifier;  // names the application-data folder
  std::string package_name;
  std::string description;
};

struct AppContext {
  PackageInfo package;
  std::string origin;  // where the application's pages come from: the app scheme, or the development server
  bool dev_server = false;
  std::vector<WindowConfig> windows;  // created at start, before the setup hook runs
  const Grant* grant = nullptr;
  UpdaterConfig updater;
  const AssetTable* assets = nullptr;
  bool asset_protocol = true;  // the `asset` file-source URL; its folders are granted at run time
  std::vector<std::string> bundle_icons;
};

// Pure construction from constants: reads nothing.
AppContext generated_context(const AssetTable& assets);

}  // namespace vornale
