#pragma once
// The AI model key's entry in the desktop keyring, through the one credential layer.
#include "commands/rpa/model_key_store.hpp"

namespace vornale {

class KeyringModelKeys : public ModelKeyStore {
 public:
  Result<void> open() override;
  Result<std::optional<std::string>> read() override;
  Result<void> write(const std::string& key) override;
  Result<void> remove() override;
};

}  // namespace vornale
