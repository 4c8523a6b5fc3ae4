/*
 * Keeps the AI model's base URL and model name in the rpa_setting table and its key in a separate
 * key store, joined by a binding row that records the endpoint the key was saved for. Saving with
 * a key argument marks the binding invalid, changes the key, then writes the config and the new
 * binding in one transaction. Reading hands the key out only when the saved config, the expected
 * base URL and any binding agree on one endpoint. Saving, reading and probing share one credential
 * lock, taken before the database lock.
 */
#include "commands/rpa/rpa_ai_model.hpp"

#include "commands/rpa/json_text_check.hpp"
#include "commands/rpa/model_endpoint.hpp"
#include "commands/rpa/rpa_rows.hpp"
#include "commands/rpa/rpa_small_stores.hpp"
#include "db/text_trim.hpp"
#include "db/transaction.hpp"

#include <variant>

namespace vornale {

namespace {

constexpr const char* NOT_CONNECTED_TEXT = "请先连接模型，再让 AI 帮你规划";
constexpr const char* SAVED_CONFIG_INVALID_TEXT = "模型配置无效，请重新保存";
constexpr const char* SAVED_MODEL_BLANK_TEXT = "请先选择模型";
constexpr const char* CONFIG_INVALID_TEXT = "模型配置无效";
constexpr const char* MODEL_BLANK_TEXT = "请选择模型";
constexpr const char* UNREADABLE_TEXT = "模型配置暂不可读";
constexpr const char* UNWRITABLE_TEXT = "模型配置暂不可写";
constexpr const char* SAVE_IN_PROGRESS_TEXT = "模型配置正在保存";
constexpr const char* KEY_UNREADABLE_TEXT = "模型凭据暂不可读";
constexpr const char* KEY_NEEDED_TEXT = "连接新的模型地址时请填写该地址的密钥，不能沿用其他连接的密钥";
constexpr const char* DELETE_FAILED_TEXT = "密钥清除失败，请重试";
constexpr const char* STORE_FAILED_TEXT = "密钥保存失败，连接尚未启用";
constexpr const char* ENDPOINT_CHANGED_TEXT = "模型连接已变更，请重新分析任务；不会向历史地址发送当前密钥";
constexpr const char* KEY_STALE_TEXT = "模型密钥需要重新保存后才能使用";
constexpr const char* NO_KEY_TEXT = "请先在模型设置中保存密钥";
constexpr const char* KEY_DELETE = "-";
// Can never equal an endpoint, since normalised endpoints end in "/chat/completions".
constexpr const char* BINDING_INVALID = "invalid";

// Serialises every read and write of the key and its binding; taken before the database lock, never after.
Guarded<std::monostate>& model_credential_lock() {
  static Guarded<std::monostate> lock;
  return lock;
}

Result<void> upsert_setting(sqlite::Connection& c, const char* key, const std::string& value_json) {
  return rpa::run(c,
                  "INSERT INTO rpa_setting (key, value_json) VALUES (?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
                  key, value_json);
}

// A missing binding matches every endpoint; one that is present must be a string equal to the
// endpoint byte for byte.
bool binding_matches(const std::optional<Json>& binding, const std::string& endpoint) {
  return !binding || (binding->is_string() && binding->get_ref<const std::string&>() == endpoint);
}

}  // namespace

Result<ModelConnection> read_model_connection(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return json.failure();
  ModelConnection c;
  // Two stored shapes are accepted: an array of exactly two strings, base URL then model, or an
  // object with "baseUrl" and "model".
  if (json->is_array()) {
    if (json->size() != 2 || !(*json)[0].is_string() || !(*json)[1].is_string()) return fail("invalid length");
    c.base_url = (*json)[0].get<std::string>();
    c.model = (*json)[1].get<std::string>();
    return c;
  }
  FieldReader f(*json, "ModelConnection");
  c.base_url = f.required<std::string>("baseUrl");
  c.model = f.required<std::string>("model");
  if (!f.ok()) return f.failure();
  return c;
}

Result<ModelConnection> rpa_ai_config_load(AliasDb& db) {
  auto lock = rpa::lock_db(db, UNREADABLE_TEXT);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare("SELECT value_json FROM rpa_setting WHERE key='ai.config'");
  if (!st) return fail(NOT_CONNECTED_TEXT);
  auto row = st->step();
  if (!row || !*row) return fail(NOT_CONNECTED_TEXT);
  auto conn = read_model_connection(st->text(0));
  if (!conn) return fail(SAVED_CONFIG_INVALID_TEXT);
  if (trim_unicode_space(conn->model).empty()) return fail(SAVED_MODEL_BLANK_TEXT);
  if (auto e = normalize_model_base_url(conn->base_url); !e) return e.failure();
  return conn;
}

// broken_text words only a failure to take the database lock; query failures keep their own text.
// A missing row is a success with an empty optional, which binding_matches accepts.
Result<std::optional<Json>> rpa_ai_key_binding(AliasDb& db, const char* broken_text) {
  auto lock = rpa::lock_db(db, broken_text);
  if (!lock) return lock.failure();
  auto st = (*lock)->prepare("SELECT value_json FROM rpa_setting WHERE key='ai.keyBinding'");
  if (!st) return st.failure();
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<Json>();
  // A binding that is not JSON at all reads as a value that matches no endpoint.
  auto parsed = parse_json_strict(st->text(0));
  return std::optional<Json>(parsed ? std::move(*parsed) : Json::object());
}

// Grammar comes first so that a syntax fault is reported with its position; the shape, the URL and
// a blank model follow in that order. Success returns the normalised endpoint, the form a binding
// is compared in.
Result<std::string> rpa_ai_config_check(const std::string& config_json) {
  if (auto r = validate_json_text("config", config_json); !r) return r.failure();
  auto conn = read_model_connection(config_json);
  if (!conn) return fail(CONFIG_INVALID_TEXT);
  auto endpoint = normalize_model_base_url(conn->base_url);
  if (!endpoint) return endpoint.failure();
  if (trim_unicode_space(conn->model).empty()) return fail(MODEL_BLANK_TEXT);
  return endpoint;
}

// The key argument selects the case: empty keeps the stored key, "-" removes it, and anything else
// replaces it. The credential lock is held to the end, so rpa_ai_sk_read cannot see the key and
// its binding half changed.
Result<Json> rpa_ai_config_save(AliasDb& db, ModelKeyStore& keys, const std::string& key, const std::string& base_url,
                                const std::string& config_json, const std::string& endpoint) {
  auto cred = model_credential_lock().lock();
  if (!cred) return fail(SAVE_IN_PROGRESS_TEXT);
  if (key.empty()) {
    // Keeping the stored key is allowed only for the endpoint it was saved with.
    auto saved = rpa_ai_config_load(db);
    if (!saved) return fail(KEY_NEEDED_TEXT);
    // Compares endpoints, not the typed text, so adding a trailing slash or "/v1" to the saved
    // base URL still counts as the same connection.
    auto same = same_model_endpoint(saved->base_url, base_url);
    if (!same || !*same) return fail(KEY_NEEDED_TEXT);
  } else {
    {
      auto lock = rpa::lock_db(db, UNWRITABLE_TEXT);
      if (!lock) return lock.failure();
      // Written before the key changes: if a later step fails, the binding stays "invalid" and
      // rpa_ai_sk_read refuses the key instead of pairing a new key with the old endpoint.
      if (auto r = upsert_setting(**lock, AI_KEY_BINDING_KEY, Json(BINDING_INVALID).dump()); !r) return r.failure();
    }
    if (auto r = keys.open(); !r) return r.failure();
    if (key == KEY_DELETE) {
      if (!keys.remove()) return fail(DELETE_FAILED_TEXT);
    } else if (!keys.write(key)) {
      return fail(STORE_FAILED_TEXT);
    }
  }
  auto lock = rpa::lock_db(db, UNWRITABLE_TEXT);
  if (!lock) return lock.failure();
  sqlite::Connection& c = **lock;
  // Commits config and binding together; otherwise a new config could stand beside a binding still
  // marked invalid.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return tx.failure();
  if (auto r = upsert_setting(c, AI_CONFIG_KEY, config_json); !r) return r.failure();
  // With an empty key the old binding stays, as the endpoint was shown above to be unchanged.
  if (!key.empty()) {
    if (auto r = upsert_setting(c, AI_KEY_BINDING_KEY, Json(endpoint).dump()); !r) return r.failure();
  }
  if (auto r = tx->commit(); !r) return r.failure();
  return Json(nullptr);
}

Result<Json> rpa_ai_sk_read(AliasDb& db, ModelKeyStore& keys, const std::optional<std::string>& expected_base) {
  auto first = rpa_ai_config_load(db);
  if (!first) return first.failure();
  // Without a base from the caller, the config read before waiting for the credential lock becomes
  // the expectation. The second load then shows whether a save moved the endpoint in the meantime.
  const std::string expected = expected_base.value_or(first->base_url);
  auto cred = model_credential_lock().lock();
  if (!cred) return fail(KEY_UNREADABLE_TEXT);
  auto saved = rpa_ai_config_load(db);
  if (!saved) return saved.failure();
  auto same = same_model_endpoint(saved->base_url, expected);
  if (!same) return same.failure();
  if (!*same) return fail(ENDPOINT_CHANGED_TEXT);
  auto binding = rpa_ai_key_binding(db, UNREADABLE_TEXT);
  if (!binding) return binding.failure();
  auto endpoint = normalize_model_base_url(expected);
  if (!endpoint) return endpoint.failure();
  if (!binding_matches(*binding, *endpoint)) return fail(KEY_STALE_TEXT);
  auto stored = keys.read();
  // A store that cannot be read (a locked keyring) is its own failure: "no key" would have the user save one anew.
  if (!stored) return stored.failure();
  if (!*stored || (*stored)->empty()) return fail(NO_KEY_TEXT);
  return Json(**stored);
}

bool rpa_ai_sk_present(ModelKeyStore& keys, const std::optional<Json>& binding, const std::string& endpoint) {
  // A broken lock does not stop a probe: it only answers whether a usable key is there.
  auto cred = model_credential_lock().lock();
  if (!binding_matches(binding, endpoint)) return false;
  auto stored = keys.read();
  // Unreadable, missing and empty keys all answer false here; unlike rpa_ai_sk_read, no reason is
  // given.
  return stored && *stored && !(*stored)->empty();
}

}  // namespace vornale
