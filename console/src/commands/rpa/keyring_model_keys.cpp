/*
 * Forwards each key-store operation to the credential layer under one fixed service and account,
 * keeping no state and handing that layer's results, failures included, straight back.
 */
#include "commands/rpa/keyring_model_keys.hpp"

#include "secrets/credential_store.hpp"

namespace vornale {

Result<void> KeyringModelKeys::open() { return credential_store_reachable(MODEL_KEY_SERVICE); }

Result<std::optional<std::string>> KeyringModelKeys::read() {
  return credential_read(MODEL_KEY_SERVICE, MODEL_KEY_ACCOUNT);
}

Result<void> KeyringModelKeys::write(const std::string& key) {
  return credential_write(MODEL_KEY_SERVICE, MODEL_KEY_ACCOUNT, key);
}

Result<void> KeyringModelKeys::remove() { return credential_remove(MODEL_KEY_SERVICE, MODEL_KEY_ACCOUNT); }

}  // namespace vornale
