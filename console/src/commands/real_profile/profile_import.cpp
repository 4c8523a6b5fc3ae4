/*
 * Each import decision becomes one result object and, when it succeeds, normally a row in
 * real_profile. import_file settles the name, turns away skipped and missing files, then picks one
 * of three importers by the decision's kind and by whether there is parameter text. Packs and raw
 * files are copied into the library under their digest, looked up by that digest and only then
 * inserted, while text goes through profile_upsert_v2_row. The importers report through a
 * FileResult passed by reference, so a problem ends the work on that file alone.
 */
#include "commands/real_profile/profile_import.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/content_store.hpp"
#include "commands/real_profile/pack_reader.hpp"
#include "commands/real_profile/profile_probe.hpp"
#include "commands/real_profile/profile_v2.hpp"
#include "commands/real_profile/v2_param_meta.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"

#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* SKIPPED_TEXT = "已跳过";
constexpr const char* UNNAMED_TEXT = "未命名";
constexpr const char* PACK_TOO_LARGE_TEXT = "包体积超过上限（500 MB)";
constexpr const char* PACK_NEEDS_VERSION_TEXT = "需要先指定该包的安卓版本";
// A prefix: the system's error text is appended directly after the colon.
constexpr const char* CREATE_DIR_FAILED = "创建目录失败:";
constexpr const char* PACK_SAVE_FAILED = "保存机型包失败:";
constexpr const char* PACK_DUPLICATE_TEXT = "该包已在库中";
constexpr const char* RAW_DUPLICATE_TEXT = "该原文包已在库中";

// Starts out as a failure, so an importer that stops early only has to set the message.
struct FileResult {
  std::string path;
  bool ok = false;
  std::optional<std::string> id;
  std::string name;
  bool duplicate = false;
  std::optional<std::string> duplicate_of;
  std::optional<std::string> message;

  // Touches nothing but the message, so a duplicate can carry its ids and a text together.
  // Returning the object lets import_file refuse and return in one statement.
  FileResult& refuse(std::string text) {
    message = std::move(text);
    return *this;
  }
  // Absent values are written as null, not left out, so each result has the same seven keys.
  OrderedJson json() const {
    OrderedJson out = OrderedJson::object();
    out["path"] = path;
    out["ok"] = ok;
    out["id"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
    out["name"] = name;
    out["duplicate"] = duplicate;
    out["duplicateOf"] = duplicate_of ? OrderedJson(*duplicate_of) : OrderedJson(nullptr);
    out["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
    return out;
  }
};

// The last component without its final extension; a name whose only "." comes first stays whole.
std::string file_stem(const std::string& path) {
  const std::string last = last_component_text(path);
  const auto dot = last.rfind('.');
  // Cutting at the last dot turns "pack.v2.zip" into "pack.v2", while ".zip" is returned whole
  // instead of becoming empty.
  if (dot == std::string::npos || dot == 0) return last;
  return last.substr(0, dot);
}

std::string worked_out_name(const ImportDecision& d) {
  // Trimming only decides whether the name is blank; a name that passes keeps its outer spaces.
  if (d.name && !trim_unicode_space(*d.name).empty()) return *d.name;
  std::string stem = file_stem(d.path);
  return stem.empty() ? UNNAMED_TEXT : stem;
}

// The column values that differ between a pack and a raw file. Fields left unset are stored as
// NULL, and android_ver stays 0 for raw files, which have no version settled here.
struct Row {
  std::string kind;
  std::string name;
  std::string source;
  std::int64_t android_ver = 0;
  std::optional<std::string> model;
  std::string import_ext;
  std::optional<std::string> detect_basis;
  std::string stored_path;
  std::optional<std::int64_t> pack_size;
  std::optional<std::string> pack_sha256;
  std::optional<std::string> pack_manifest;
  std::optional<std::string> payload_format;
  std::string fingerprint;
};

// Creates the id itself and returns it. Tags start as an empty JSON array, the use count at 0 and
// the row as enabled.
Result<std::string> insert_row(sqlite::Connection& db, const Row& r) {
  const std::string id = uuid_v4();
  const std::string now = profile_local_time_text(db);
  auto st = db.prepare(
      "INSERT INTO real_profile (id, kind, name, tags, note, source, android_ver, model, import_ext, detect_basis, "
      "stored_path, pack_size, pack_sha256, pack_manifest, payload_format, use_count, enabled, created_at, "
      "updated_at, fingerprint) VALUES (?1, ?2, ?3, '[]', NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, 1, "
      "?14, ?14, ?15)");
  if (!st) return st.failure();
  // The bind numbers must stay in step with the SQL above. Number 14 is bound once but fills both
  // created_at and updated_at, so a new row starts with equal times.
  st->bind(1, id).bind(2, r.kind).bind(3, r.name).bind(4, r.source).bind(5, r.android_ver).bind(6, r.model);
  st->bind(7, r.import_ext).bind(8, r.detect_basis).bind(9, r.stored_path);
  if (r.pack_size) st->bind(10, *r.pack_size);
  else st->bind_null(10);
  st->bind(11, r.pack_sha256).bind(12, r.pack_manifest).bind(13, r.payload_format).bind(14, now);
  st->bind(15, r.fingerprint);
  if (auto run = st->run(); !run) return run.failure();
  return id;
}

// A failed size query gives none, so the row is stored with a NULL size and the import still goes
// through.
std::optional<std::int64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// Unless duplicates are allowed, reports content already in the library (or a failed lookup) and answers true.
bool reported_duplicate(ProfileStore& store, const ImportDecision& d, const std::string& digest, const char* text,
                        FileResult& res) {
  if (d.allow_duplicate.value_or(false)) return false;
  auto hit = profile_find_fingerprint(store.db, digest);
  // A failed lookup also answers true, which stops the caller before it inserts a row whose
  // uniqueness is unknown. Here duplicate stays false, and that tells the two outcomes apart.
  if (!hit) return res.refuse(hit.error()), true;
  if (!*hit) return false;
  res.id = (*hit)->first;
  res.duplicate = true;
  res.duplicate_of = (*hit)->second;
  res.refuse(text);
  return true;
}

// Sets ok only after the insert has succeeded; on failure the result has a message and no id.
void insert_and_report(sqlite::Connection& db, const Row& row, FileResult& res) {
  auto id = insert_row(db, row);
  if (!id) return void(res.refuse(id.error()));
  res.ok = true;
  res.id = *id;
}

void import_pack(ProfileStore& store, const ImportDecision& d, const std::string& ext, std::uint64_t size,
                 FileResult& res) {
  // A pack of exactly 524288000 bytes (500 * 1024 * 1024) still passes. The check comes first, so
  // a larger pack is neither inspected nor copied.
  if (size > PACK_MAX_BYTES) return void(res.refuse(PACK_TOO_LARGE_TEXT));
  auto manifest = inspect_pack(d.path);
  if (!manifest) return void(res.refuse(manifest.error()));
  // The version decides the folder, so it is settled before the file is read and copied in one pass.
  const std::int64_t version = d.android_ver ? *d.android_ver : manifest->android_ver.value_or(0);
  // A version in the decision wins over the manifest's, even when it is 0 or negative, and is then
  // refused here. With none in the decision and 14 in the manifest, the folder becomes
  // packs/v3/and14.
  if (version <= 0) return void(res.refuse(PACK_NEEDS_VERSION_TEXT));
  const std::string folder = "packs/v3/and" + std::to_string(version);
  std::error_code ec;
  fs::create_directories(store.root / folder, ec);
  if (ec) return void(res.refuse(CREATE_DIR_FAILED + ec.message()));
  auto stored = store_by_digest(d.path, store.root / folder, "zip", PACK_SAVE_FAILED);
  if (!stored) return void(res.refuse(stored.error()));
  // The digest is known only once the file has been stored, so the duplicate check has to follow
  // the copy.
  if (reported_duplicate(store, d, stored->digest, PACK_DUPLICATE_TEXT, res)) return;
  Row row;
  row.kind = "v3_pack";
  row.name = res.name;
  row.source = d.source.value_or("imported");
  row.android_ver = version;
  row.model = manifest->model;
  row.import_ext = ext;
  row.detect_basis = d.detect_basis;
  // Kept relative to the library root, since profile_delete resolves the stored path beneath that
  // root.
  row.stored_path = folder + "/" + stored->digest + ".zip";
  row.pack_size = size_of(stored->path);
  row.pack_sha256 = stored->digest;
  // Invalid UTF-8 in the manifest is replaced; the default handler would throw from dump.
  row.pack_manifest = pack_manifest_json(*manifest).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  row.fingerprint = stored->digest;
  insert_and_report(store.db, row, res);
}

void import_raw(ProfileStore& store, const ImportDecision& d, const std::string& ext, FileResult& res) {
  // A file without an extension is stored as ".dat", and import_ext records "dat" as well.
  const std::string stored_ext = ext.empty() ? "dat" : ext;
  auto stored = store_by_digest(d.path, store.root / "raws/v2", stored_ext, RAW_SAVE_FAILED);
  if (!stored) return void(res.refuse(stored.error()));
  if (reported_duplicate(store, d, stored->digest, RAW_DUPLICATE_TEXT, res)) {
    res.ok = res.duplicate;  // a raw file already in the library counts as done
    return;
  }
  Row row;
  row.kind = "v2_param";
  row.name = res.name;
  row.source = d.source.value_or("imported");
  row.import_ext = stored_ext;
  row.detect_basis = d.detect_basis;
  row.stored_path = "raws/v2/" + stored->digest + "." + stored_ext;
  row.pack_size = size_of(stored->path);
  row.payload_format = "raw";
  row.fingerprint = stored->digest;
  insert_and_report(store.db, row, res);
}

// Leaves the duplicate check to the upsert and copies its answer, so a duplicate found there is
// reported with ok true.
void import_text(ProfileStore& store, const ImportDecision& d, const std::string& ext, const std::string& text,
                 FileResult& res) {
  const V2ParamMeta meta = parse_v2_param_json(text);
  UpsertV2Input in;
  in.name = res.name;
  in.source = d.source.value_or("imported");
  // The opposite order to packs: a positive version in the text wins, and the decision's version
  // is only the fallback.
  in.android_ver = meta.android_ver > 0 ? std::optional(meta.android_ver) : d.android_ver;
  in.brand = meta.brand;
  in.model = meta.model;
  in.custom_json = text;
  in.payload_format = d.kind == "v2_param" ? "json" : "raw";
  in.field_sources = d.field_sources;
  in.detect_basis = d.detect_basis;
  in.allow_duplicate = d.allow_duplicate;
  in.import_ext = ext;
  auto reply = profile_upsert_v2_row(store, in);
  if (!reply) return void(res.refuse(reply.error()));
  res.ok = true;
  res.id = reply->id;
  res.duplicate = reply->duplicate;
  res.duplicate_of = reply->duplicate_of;
}

FileResult import_file(ProfileStore& store, const ImportDecision& d) {
  FileResult res;
  res.path = d.path;
  res.name = worked_out_name(d);
  // A skipped decision is answered before the disk is touched, so its path need not exist; it
  // still reports ok false with a message.
  if (d.kind == "skipped") return res.refuse(SKIPPED_TEXT);
  std::error_code ec;
  const fs::path path(d.path);
  const auto status = fs::status(path, ec);
  const auto size = ec ? 0 : fs::file_size(path, ec);
  // A path that can't be examined and one that names a folder get the same refusal.
  if (ec || !fs::is_regular_file(status)) return res.refuse(FILE_MISSING_TEXT);
  const std::string ext = lower_extension(d.path);
  if (d.kind == "v3_pack") {
    import_pack(store, d, ext, size, res);
    return res;
  }
  auto text = read_text_file(path);
  if (!text) return res.refuse(text.error());
  // Text in the decision replaces the file's own, though the file must still be readable. If the
  // chosen text is blank or absent, the file is stored as raw.
  const std::optional<std::string> param = d.custom_json ? d.custom_json : *text;
  if (param && !trim_unicode_space(*param).empty()) import_text(store, d, ext, *param, res);
  else import_raw(store, d, ext, res);
  return res;
}

}  // namespace

// Only a failed lock fails the whole call. Rows are inserted as the loop runs, so a later pack or
// raw file with the same content as an earlier one is reported as its duplicate.
Result<OrderedJson> profile_import(ProfileLibraryState& library, const std::vector<ImportDecision>& decisions) {
  auto lock = library.store.lock();
  if (!lock) return fail(PROFILE_STATE_LOCKED_TEXT);
  OrderedJson out = OrderedJson::array();
  for (const auto& d : decisions) out.push_back(import_file(**lock, d).json());
  return out;
}

}  // namespace vornale
