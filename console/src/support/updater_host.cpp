/*
 * Chooses the updater's public key; a variable set but empty counts as unset.
 */
#include "support/updater_host.hpp"

#include <cstdlib>

namespace vornale {

std::string updater_pubkey(std::string_view built_in) {
  const char* env = std::getenv(UPDATER_PUBKEY_ENV);
  return env && *env ? std::string(env) : std::string(built_in);
}

}  // namespace vornale
