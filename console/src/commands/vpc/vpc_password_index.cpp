#include "commands/vpc/vpc_password_index.hpp"

#include "commands/vpc/vpc_credentials.hpp"
#include "db/app_settings.hpp"
#include "db/uuid.hpp"
#include "secrets/credential_store.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <mutex>

namespace vornale {

namespace {

// Changes in flight and a count of changes begun, so that a listing writing the index from a full read can tell
// whether a change overlapped that read (its index would then miss the change and must not be marked current).
struct IndexUse {
  std::mutex m;
  std::uint64_t changes_begun = 0;
  std::size_t changes_in_flight = 0;
};

IndexUse& index_use() {
  static IndexUse u;
  return u;
}

using Passwords = std::unordered_map<std::string, std::string>;

// The index's text, or none when a password is not UTF-8 text (written by another program): such a store is
// listed entry by entry.
std::optional<std::string> index_text(const std::string& token, const Passwords& passwords) {
  Json j = {{"token", token}, {"passwords", Json::object()}};
  Json& by_id = j["passwords"];
  for (const auto& [id, password] : passwords) by_id[id] = password;
  try {
    return j.dump();
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

// The index's passwords when its token is `token`.
std::optional<Passwords> index_passwords(const std::string& text, const std::string& token) {
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  const auto t = j->find("token");
  const auto p = j->find("passwords");
  if (t == j->end() || !t->is_string() || t->get_ref<const std::string&>() != token) return std::nullopt;
  if (p == j->end() || !p->is_object()) return std::nullopt;
  Passwords out;
  out.reserve(p->size());
  for (auto it = p->begin(); it != p->end(); ++it) {
    if (!it->is_string()) return std::nullopt;
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// The token, removed from the database in the same step: from here on the index is not current.
Result<std::optional<std::string>> take_token(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  sqlite::Connection& conn = **lock;
  if (auto r = ensure_app_settings(conn); !r) return r.failure();
  auto read = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!read) return read.failure();
  read->bind(1, std::string_view(VPC_INDEX_TOKEN_SETTING));
  auto row = read->step();
  if (!row) return row.failure();
  std::optional<std::string> token;
  if (*row) token = read->text(0);
  read->reset();
  auto del = conn.prepare("DELETE FROM app_settings WHERE key = ?1");
  if (!del) return del.failure();
  del->bind(1, std::string_view(VPC_INDEX_TOKEN_SETTING));
  if (auto r = del->run(); !r) return r.failure();
  return token;
}

Result<void> put_token(AliasDb& db, const std::string& token) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  return write_app_setting(**lock, VPC_INDEX_TOKEN_SETTING, token);
}

// Writes the index and marks it current, unless a change began after `begun` or is still in flight (the caller
// already holds the write mutex when it is the change itself: then `own_change` is set). Best effort: an index
// left unwritten only makes the next listing slower.
void publish_index(AliasDb& db, const Passwords& passwords, std::uint64_t begun, bool own_change) {
  const std::string token = uuid_hex();
  const auto text = index_text(token, passwords);
  if (!text) return;
  if (!credential_write(VPC_INDEX_SERVICE, VPC_INDEX_ACCOUNT, *text)) return;
  auto& use = index_use();
  std::lock_guard l(use.m);
  const std::size_t others_in_flight = use.changes_in_flight - (own_change ? 1 : 0);
  if (use.changes_begun != begun || others_in_flight != 0) return;
  (void)put_token(db, token);
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> vpc_passwords_for_listing(AliasDb& db) {
  auto token = read_app_setting(db, VPC_INDEX_TOKEN_SETTING);
  if (!token) return token.failure();
  auto index = credential_read(VPC_INDEX_SERVICE, VPC_INDEX_ACCOUNT);
  if (!index) return index.failure();
  if (*token && *index) {
    if (auto current = index_passwords(**index, **token)) return std::move(*current);
  }

  std::uint64_t begun = 0;
  bool quiet = false;
  {
    auto& use = index_use();
    std::lock_guard l(use.m);
    begun = use.changes_begun;
    quiet = use.changes_in_flight == 0;
  }
  auto all = vpc_password_read_all();
  if (!all) return all.failure();
  if (quiet) publish_index(db, *all, begun, false);
  return all;
}

VpcPasswordWrites::VpcPasswordWrites(AliasDb& db) : db_(db) { vpc_password_write_mutex().lock(); }

VpcPasswordWrites::~VpcPasswordWrites() {
  if (begun_) {
    auto& use = index_use();
    std::lock_guard l(use.m);
    --use.changes_in_flight;
  }
  vpc_password_write_mutex().unlock();
}

Result<void> VpcPasswordWrites::begin() {
  if (begun_) return blocked_;
  {
    auto& use = index_use();
    std::lock_guard l(use.m);
    ++use.changes_begun;
    ++use.changes_in_flight;
  }
  begun_ = true;
  auto token = take_token(db_);
  if (!token) {
    // The token could not be cleared: the index itself goes, or no entry may change.
    blocked_ = vpc_password_index_drop();
    return blocked_;
  }
  if (!*token) return {};
  auto index = credential_read(VPC_INDEX_SERVICE, VPC_INDEX_ACCOUNT);
  if (index && *index) index_ = index_passwords(**index, **token);
  return {};
}

Result<void> VpcPasswordWrites::write(const std::string& id, const std::string& password) {
  if (auto b = begin(); !b) return b;
  auto w = credential_write(VPC_CREDENTIAL_SERVICE, id, password);
  if (!w) {
    failed_ = true;
    return w;
  }
  if (index_) (*index_)[id] = password;
  return {};
}

Result<void> VpcPasswordWrites::remove(const std::string& id) {
  if (auto b = begin(); !b) return b;
  auto r = credential_remove(VPC_CREDENTIAL_SERVICE, id);
  if (!r) {
    failed_ = true;
    return r;
  }
  if (index_) index_->erase(id);
  return {};
}

void VpcPasswordWrites::finish() {
  if (!begun_ || failed_ || !index_) return;
  std::uint64_t begun = 0;
  {
    auto& use = index_use();
    std::lock_guard l(use.m);
    begun = use.changes_begun;
  }
  publish_index(db_, *index_, begun, true);
}

Result<void> vpc_password_index_drop() { return credential_remove(VPC_INDEX_SERVICE, VPC_INDEX_ACCOUNT); }

}  // namespace vornale
