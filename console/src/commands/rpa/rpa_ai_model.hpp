#pragma once
// The AI model connection the automation editor uses: base URL and model name in the settings table, the key
// in the credential store, and the endpoint the key was saved for, so a key is never sent to another address.
#include "commands/rpa/model_key_store.hpp"
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <optional>
#include <string>

namespace vornale {

struct ModelConnection {
  std::string base_url, model;
};

// Read from a JSON object by key or from an array [baseUrl, model].
Result<ModelConnection> read_model_connection(std::string_view text);

// The blocking parts of the three commands (callers run them on blocking workers).
Result<ModelConnection> rpa_ai_config_load(AliasDb& db);
Result<Json> rpa_ai_config_save(AliasDb& db, ModelKeyStore& keys, const std::string& key, const std::string& base_url,
                                const std::string& config_json, const std::string& endpoint);
Result<Json> rpa_ai_sk_read(AliasDb& db, ModelKeyStore& keys, const std::optional<std::string>& expected_base);
bool rpa_ai_sk_present(ModelKeyStore& keys, const std::optional<Json>& binding, const std::string& endpoint);

// The checks of a save before its blocking work: the endpoint of the config's base URL.
Result<std::string> rpa_ai_config_check(const std::string& config_json);

// The key binding, read under the database lock: none when no row. `broken_text` answers a broken lock.
Result<std::optional<Json>> rpa_ai_key_binding(AliasDb& db, const char* broken_text);

}  // namespace vornale
