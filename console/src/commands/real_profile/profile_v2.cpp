/*
 * Writes parameter profiles and refreshes the details derived from them. profile_upsert_v2 takes
 * the library lock and passes the store to profile_upsert_v2_row, which trims the content,
 * fingerprints it with the device data, and goes to create without an id or to rewrite with one.
 * Only create looks for duplicates and stores a raw file. profile_refresh_meta works apart from
 * these and reads brand, model and Android version back out of the stored content.
 */
#include "commands/real_profile/profile_v2.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/content_store.hpp"
#include "commands/real_profile/v2_param_meta.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"

#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* RAW_FOLDER = "raws/v2";

std::string tags_text(const std::optional<std::vector<std::string>>& tags) {
  // Missing tags are stored as "[]" and not as NULL, because profile_row_read fails on a NULL tags
  // column.
  return tags ? canonical_json_text(Json(*tags)) : "[]";
}

std::optional<std::string> json_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return canonical_json_text(*v);
}

// Both fields stay empty when nothing was stored; size alone is empty when the stored file's size
// could not be read.
struct RawCopy {
  std::optional<std::string> stored_path;
  std::optional<std::int64_t> size;
};

// Stores the raw file named by the input, when there is one to store.
Result<RawCopy> store_raw_file(const ProfileStore& store, const UpsertV2Input& in) {
  // A missing payload format does not count as raw here; create then writes "json" into the row.
  if (in.payload_format != "raw" || !in.raw_path) return RawCopy{};
  std::error_code ec;
  // A raw path that is not a regular file is no error: the profile is created without a stored
  // file.
  if (!fs::is_regular_file(fs::path(*in.raw_path), ec)) return RawCopy{};
  std::string ext = lower_extension(*in.raw_path);
  if (ext.empty()) ext = "dat";
  auto stored = store_by_digest(*in.raw_path, store.root / RAW_FOLDER, ext, RAW_SAVE_FAILED);
  if (!stored) return stored.failure();
  RawCopy copy;
  // The row keeps the path relative to the store root, with forward slashes, such as
  // "raws/v2/<digest>.dat" for a file without an extension.
  copy.stored_path = std::string(RAW_FOLDER) + "/" + stored->digest + "." + ext;
  const auto size = fs::file_size(stored->path, ec);
  if (!ec) copy.size = static_cast<std::int64_t>(size);
  return copy;
}

Result<UpsertReply> create(ProfileStore& store, const UpsertV2Input& in, const std::string& custom,
                           const std::string& fingerprint) {
  // The duplicate check comes before the raw file is stored, so a refused duplicate leaves neither
  // a file nor a row. The reply then carries the existing row's id and name instead of a new id.
  if (!in.allow_duplicate.value_or(false)) {
    auto hit = profile_find_fingerprint(store.db, fingerprint);
    if (!hit) return hit.failure();
    if (*hit) return UpsertReply{(*hit)->first, true, (*hit)->second};
  }
  auto raw = store_raw_file(store, in);
  if (!raw) return raw.failure();
  const std::string id = uuid_v4();
  const std::string now = profile_local_time_text(store.db);
  // ?18 fills both created_at and updated_at, so the two are equal on a new row. The use count
  // starts at 0 and the profile starts enabled.
  auto st = store.db.prepare(
      "INSERT INTO real_profile (id, kind, name, tags, note, source, source_device, android_ver, brand, model, "
      "custom_json, devdata_json, payload_format, field_sources, import_ext, detect_basis, stored_path, pack_size, "
      "use_count, enabled, created_at, updated_at, fingerprint) VALUES (?1, 'v2_param', ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, 1, ?18, ?18, ?19)");
  if (!st) return st.failure();
  st->bind(1, id).bind(2, in.name).bind(3, tags_text(in.tags)).bind(4, in.note);
  st->bind(5, in.source.value_or("manual")).bind(6, in.source_device).bind(7, in.android_ver.value_or(0));
  st->bind(8, in.brand).bind(9, in.model).bind(10, custom).bind(11, in.devdata_json);
  st->bind(12, in.payload_format.value_or("json")).bind(13, json_text(in.field_sources));
  st->bind(14, in.import_ext).bind(15, in.detect_basis).bind(16, raw->stored_path);
  if (raw->size) st->bind(17, *raw->size);
  else st->bind_null(17);
  st->bind(18, now).bind(19, fingerprint);
  if (auto r = st->run(); !r) return r.failure();
  return UpsertReply{id, false, std::nullopt};
}

// Replaces the listed columns as a whole and does not merge: tags left out of the input become
// "[]", and a missing Android version becomes 0. Source, stored file, use count, enabled flag and
// creation time are not in the SET list and keep their values. There is no duplicate check on this
// path.
Result<UpsertReply> rewrite(ProfileStore& store, const UpsertV2Input& in, const std::string& custom,
                            const std::string& fingerprint) {
  const std::string now = profile_local_time_text(store.db);
  auto st = store.db.prepare(
      "UPDATE real_profile SET name = ?2, tags = ?3, note = ?4, android_ver = ?5, brand = ?6, model = ?7, "
      "custom_json = ?8, devdata_json = ?9, payload_format = ?10, field_sources = ?11, import_ext = ?12, "
      "detect_basis = ?13, fingerprint = ?14, updated_at = ?15 WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, *in.id).bind(2, in.name).bind(3, tags_text(in.tags)).bind(4, in.note);
  st->bind(5, in.android_ver.value_or(0)).bind(6, in.brand).bind(7, in.model).bind(8, custom);
  st->bind(9, in.devdata_json).bind(10, in.payload_format.value_or("json")).bind(11, json_text(in.field_sources));
  st->bind(12, in.import_ext).bind(13, in.detect_basis).bind(14, fingerprint).bind(15, now);
  if (auto r = st->run(); !r) return r.failure();
  return UpsertReply{*in.id, false, std::nullopt};
}

}  // namespace

OrderedJson upsert_reply_json(const UpsertReply& reply) {
  OrderedJson out = OrderedJson::object();
  out["id"] = reply.id;
  out["duplicate"] = reply.duplicate;
  out["duplicateOf"] = reply.duplicate_of ? OrderedJson(*reply.duplicate_of) : OrderedJson(nullptr);
  return out;
}

Result<std::optional<std::pair<std::string, std::string>>> profile_find_fingerprint(sqlite::Connection& db,
                                                                                     const std::string& fingerprint) {
  // Several rows can share a fingerprint, since create accepts duplicates when allow_duplicate is
  // set; one of them is enough for the warning.
  auto st = db.prepare("SELECT id, name FROM real_profile WHERE fingerprint = ?1 LIMIT 1");
  if (!st) return st.failure();
  st->bind(1, fingerprint);
  auto row = st->step();
  if (!row) return row.failure();
  if (!*row) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(std::pair(st->text(0), st->text(1)));
}

Result<UpsertReply> profile_upsert_v2_row(ProfileStore& store, const UpsertV2Input& input) {
  // The trimmed text is both fingerprinted and stored, so content that differs only in surrounding
  // white space counts as the same. Content of nothing but white space is refused before anything
  // is written.
  const std::string custom(trim_unicode_space(input.custom_json));
  if (custom.empty()) return fail(V2_EMPTY_CONTENT);
  const std::string fingerprint = content_fingerprint(custom, input.devdata_json);
  if (!input.id) return create(store, input, custom, fingerprint);
  return rewrite(store, input, custom, fingerprint);
}

Result<OrderedJson> profile_upsert_v2(ProfileLibraryState& library, const UpsertV2Input& input) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  // The row function takes no lock itself; the guard held here covers it until this function
  // returns.
  auto reply = profile_upsert_v2_row(**lock, input);
  if (!reply) return reply.failure();
  return upsert_reply_json(*reply);
}

Result<Json> profile_refresh_meta(ProfileLibraryState& library) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  sqlite::Connection& db = (*lock)->db;
  // The rows are collected first, so the SELECT is finished before the updates start changing the
  // table it reads.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db.prepare(
        "SELECT id, custom_json FROM real_profile WHERE kind = 'v2_param' AND custom_json IS NOT NULL AND "
        "custom_json <> ''");
    if (!st) return st.failure();
    for (;;) {
      auto row = st->step();
      if (!row) return row.failure();
      if (!*row) break;
      rows.emplace_back(st->text(0), st->text(1));
    }
  }
  const std::string now = profile_local_time_text(db);
  // Only details that were found replace stored ones: with a brand found, no model and version 0,
  // the brand changes while model and android_ver stay.
  auto update = db.prepare(
      "UPDATE real_profile SET brand = COALESCE(?2, brand), model = COALESCE(?3, model), "
      "android_ver = CASE WHEN ?4 > 0 THEN ?4 ELSE android_ver END, updated_at = ?5 WHERE id = ?1");
  if (!update) return update.failure();
  std::int64_t count = 0;
  for (const auto& [id, custom] : rows) {
    const V2ParamMeta meta = parse_v2_param_json(custom);
    // With nothing found the row is left alone, keeps its update time and is not counted.
    if (!meta.brand && !meta.model && meta.android_ver == 0) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    update->reset();
    update->bind(1, id).bind(2, meta.brand).bind(3, meta.model).bind(4, meta.android_ver).bind(5, now);
    if (auto r = update->run(); !r) return r.failure();
    ++count;
  }
  return Json(count);
}

}  // namespace vornale
