#pragma once
// The one credential entry that holds the AI model's key (service "vornale-rpa", account "ai_sk"). The console
// registers the desktop keyring's entry as a state; tests register their own.
#include "support/result.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* MODEL_KEY_SERVICE = "vornale-rpa";
inline constexpr const char* MODEL_KEY_ACCOUNT = "ai_sk";

class ModelKeyStore {
 public:
  virtual ~ModelKeyStore() = default;
  // Reaches the store; fails with the store's own text.
  virtual Result<void> open() = 0;
  // The stored key; none when there is no entry.
  virtual Result<std::optional<std::string>> read() = 0;
  virtual Result<void> write(const std::string& key) = 0;
  // Removes the entry; no entry counts as success.
  virtual Result<void> remove() = 0;
};

struct ModelKeyStoreState {
  std::shared_ptr<ModelKeyStore> store;
};

}  // namespace vornale
