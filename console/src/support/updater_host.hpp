#pragma once
// What the desktop framework's self-updater plugin gives the update commands: the running version, the key
// that every downloaded package must be signed with, and the platform the packages are built for. The shell
// registers it as an application state when it loads the plugin; tests register their own.
#include <string>

namespace vornale {

struct UpdaterHost {
  std::string version;  // "0.1.7"
  std::string pubkey;   // base64 of the two-line public key text
  std::string platform = "linux";
  std::string arch = "x86_64";
};

}  // namespace vornale
