#pragma once
// What the desktop framework's self-updater plugin gives the update commands: the running version, the key
// that every downloaded package must be signed with, and the platform the packages are built for. The shell
// registers it as an application state when it loads the plugin; tests register their own.
#include <string>
#include <string_view>

namespace vornale {

// The key that verifies updates is a setting read at start: this variable when it is set (a release service run
// for a test or the demo signs with a key pair of its own), else the key built into the program.
inline constexpr const char* UPDATER_PUBKEY_ENV = "VORNALE_UPDATER_PUBKEY";
std::string updater_pubkey(std::string_view built_in);

// The platform and architecture this program was built for, as the release service names them.
inline constexpr const char* BUILD_PLATFORM = "linux";
#if defined(__aarch64__)
inline constexpr const char* BUILD_ARCH = "aarch64";
#elif defined(__x86_64__)
inline constexpr const char* BUILD_ARCH = "x86_64";
#elif defined(__i386__)
inline constexpr const char* BUILD_ARCH = "i686";
#elif defined(__arm__)
inline constexpr const char* BUILD_ARCH = "armv7";
#else
#error "unknown architecture: name it for the release service"
#endif

struct UpdaterHost {
  std::string version;  // "0.1.7"
  std::string pubkey;   // base64 of the two-line public key text
  std::string platform = BUILD_PLATFORM;
  std::string arch = BUILD_ARCH;
};

}  // namespace vornale
