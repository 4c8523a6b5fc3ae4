/*
 * Keeps the updater's settings as rows of a key/value table and turns them into the struct and the
 * JSON that the commands answer. Inserts and updates go through updater_setting_save, which takes
 * the lock itself, or straight to upsert when the lock is already held. Channel and skipped
 * version are normalised before they are stored, so a load hands their text back as it stands.
 * Callers get no database errors: a failed read gives absent values and a failed write is dropped.
 */
#include "commands/updater/updater_settings.hpp"

#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "support/trace_log.hpp"

#include <limits>

namespace vornale {

namespace {

// An update also refreshes updated_at; a first insert leaves that column to the table.
constexpr std::string_view UPSERT_SQL =
    "INSERT INTO updater_setting (key, value_json) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value_json = ?2, updated_at = datetime('now','localtime')";

Result<void> upsert(sqlite::Connection& db, std::string_view key, std::string_view value) {
  auto st = db.prepare(UPSERT_SQL);
  if (!st) return st.failure();
  st->bind(1, key).bind(2, value);
  return st->run();
}

}  // namespace

std::optional<std::string> updater_setting_get(sqlite::Connection& db, std::string_view key) {
  auto st = db.prepare("SELECT value_json FROM updater_setting WHERE key = ?1");
  if (!st) return std::nullopt;
  st->bind(1, key);
  auto row = st->step();
  // The outer result carries a database error, the inner one tells whether a row was found.
  if (!row || !*row) return std::nullopt;
  return st->text(0);
}

void updater_setting_save(AliasDb& db, std::string_view key, std::string_view value) {
  auto lock = db.db.lock();
  if (!lock) return;
  auto done = upsert(**lock, key, value);
  if (!done) trace_log_line("updater_setting_save_failed key=" + std::string(key) + " err=" + done.error());
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the minimum value parses too.
  std::int64_t v = 0;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (negative) {
      // The bound is tested before multiplying because signed overflow is undefined. The minimum
      // ends in 8: with v at -922337203685477580 the digit 8 gives that same bound and passes,
      // while 9 gives -922337203685477579 and is refused.
      if (v < (lo + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      // The maximum ends in 7, so after 922337203685477580 a 7 passes and an 8 is refused.
      if (v > (hi - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

UpdaterSettings updater_state_load(AliasDb& db) {
  UpdaterSettings s;
  auto lock = db.db.lock();
  // With a broken lock the channel and the installation id stay empty, and no id is generated.
  if (!lock) return s;
  sqlite::Connection& c = **lock;
  s.channel = updater_setting_get(c, "channel").value_or("stable");
  s.skipped_version = updater_setting_get(c, "skippedVersion");
  // Text that does not parse reads the same as no check so far.
  if (auto last = updater_setting_get(c, "lastCheckAt")) s.last_check_at = parse_signed_decimal(*last);
  auto id = updater_setting_get(c, "installId");
  // An empty stored id is replaced like a missing one. The new id goes through upsert, since
  // updater_setting_save would take the lock that is already held here.
  if (!id || id->empty()) {
    id = uuid_v4();
    (void)upsert(c, "installId", *id);  // a failed store still answers the new id
  }
  s.install_id = std::move(*id);
  return s;
}

std::string updater_channel_of(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // " BETA " trims to four bytes and can match; "betas" has five and means "stable".
  if (t.size() != 4) return "stable";
  static constexpr std::string_view BETA = "beta";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != BETA[i]) return "stable";
  }
  return "beta";
}

void updater_set_channel(AliasDb& db, std::string_view channel) {
  updater_setting_save(db, "channel", updater_channel_of(channel));
}

void updater_set_skipped(AliasDb& db, const std::optional<std::string>& version) {
  const std::string_view trimmed = version ? trim_unicode_space(*version) : std::string_view();
  if (!trimmed.empty()) {
    updater_setting_save(db, "skippedVersion", trimmed);
    return;
  }
  // Deleting the row, instead of storing empty text, makes the next load read the version as
  // absent.
  auto lock = db.db.lock();
  if (!lock) return;
  auto st = (*lock)->prepare("DELETE FROM updater_setting WHERE key = ?1");
  if (!st) return;
  st->bind(1, "skippedVersion");
  (void)st->run();
}

nlohmann::ordered_json updater_settings_json(const UpdaterSettings& s) {
  nlohmann::ordered_json j;
  j["channel"] = s.channel;
  j["skippedVersion"] = s.skipped_version ? nlohmann::ordered_json(*s.skipped_version) : nullptr;
  j["lastCheckAt"] = s.last_check_at ? nlohmann::ordered_json(*s.last_check_at) : nullptr;
  j["installId"] = s.install_id;
  return j;
}

}  // namespace vornale
