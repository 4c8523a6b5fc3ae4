/*
 * Turns the update server's JSON replies into typed records and writes those records back as JSON.
 * Parsing goes through one field table per record type, which lets a record arrive as an object or
 * as an array in field order; the readers then take fields by their index in that table. The first
 * failing field ends the parse with its error. Writing uses ordered JSON and puts null for an
 * empty optional, so the key set and order stay fixed.
 */
#include "commands/updater/release_records.hpp"

#include "support/strict_json.hpp"

#include <span>

namespace vornale {

namespace {

// The record's fields by name, from an object or from an array in field order.
class RecordFields {
 public:
  // Keeps pointers into v, which must outlive the result. Unknown object keys are ignored; an
  // array may be shorter than the table but not longer. For LatestVersion, ["1.4.0", 140] fills
  // slots 0 and 1 and leaves the other four null.
  static Result<RecordFields> of(const Json& v, std::string_view type, std::span<const std::string_view> names) {
    RecordFields r;
    r.values_.assign(names.size(), nullptr);
    if (v.is_object()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = v.find(std::string(names[i]));
        if (it != v.end()) r.values_[i] = &*it;
      }
      return r;
    }
    if (v.is_array()) {
      if (v.size() > names.size()) {
        return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(type) + " with " +
                    std::to_string(names.size()) + " elements");
      }
      for (std::size_t i = 0; i < v.size(); ++i) r.values_[i] = &v[i];
      return r;
    }
    return fail(invalid_type(v, "struct " + std::string(type)));
  }

  // A null pointer means the field is absent, whereas a field given as JSON null yields a pointer
  // to that null value. The index must lie within the table passed to of().
  const Json* at(std::size_t i) const { return values_[i]; }

 private:
  std::vector<const Json*> values_;
};

// Absent and JSON null both become an empty optional; a value of the wrong type is still an error.
template <class T>
Result<std::optional<T>> optional_field(const RecordFields& f, std::size_t i) {
  const Json* v = f.at(i);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read_json<T>(*v);
  if (!r) return r.failure();
  return std::optional<T>(std::move(*r));
}

// The order is part of the format: it fixes the array form and the indexes used by the readers
// below. Moving or inserting a name means changing those indexes too.
constexpr std::string_view LATEST_FIELDS[] = {"versionName", "versionCode", "releaseDate", "notes", "fileSize", "downloadUrl"};
constexpr std::string_view CHECK_FIELDS[] = {"hasUpdate", "force", "latest", "note"};
constexpr std::string_view CHANGELOG_FIELDS[] = {"versionName", "versionCode", "releaseDate", "notes"};

// Runs the steps in order; the first failure wins.
#define TAKE(target, expr)            \
  do {                                \
    auto taken_ = (expr);             \
    if (!taken_) return taken_.failure(); \
    target = std::move(*taken_);      \
  } while (0)

Result<LatestVersion> read_latest(const Json& v) {
  auto f = RecordFields::of(v, "LatestVersion", LATEST_FIELDS);
  if (!f) return f.failure();
  LatestVersion out;
  // The one required field here. Absence gets its own message, and the check must come first
  // because the next line dereferences the pointer.
  if (!f->at(0)) return fail(missing_field("versionName"));
  TAKE(out.version_name, read_json<std::string>(*f->at(0)));
  TAKE(out.version_code, optional_field<std::int64_t>(*f, 1));
  TAKE(out.release_date, optional_field<std::string>(*f, 2));
  TAKE(out.notes, optional_field<std::string>(*f, 3));
  TAKE(out.file_size, optional_field<std::int64_t>(*f, 4));
  TAKE(out.download_url, optional_field<std::string>(*f, 5));
  return out;
}

// No field is required, so an empty object gives an item with four empty optionals.
Result<ChangelogItem> read_changelog_item(const Json& v) {
  auto f = RecordFields::of(v, "ChangelogItem", CHANGELOG_FIELDS);
  if (!f) return f.failure();
  ChangelogItem out;
  TAKE(out.version_name, optional_field<std::string>(*f, 0));
  TAKE(out.version_code, optional_field<std::int64_t>(*f, 1));
  TAKE(out.release_date, optional_field<std::string>(*f, 2));
  TAKE(out.notes, optional_field<std::string>(*f, 3));
  return out;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The field pointers refer into the parsed document, which therefore has to stay alive until the
// last field is read. The result holds values of its own.
Result<CheckResponse> parse_check_response(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return doc.failure();
  auto f = RecordFields::of(*doc, "CheckResponse", CHECK_FIELDS);
  if (!f) return f.failure();
  CheckResponse out;
  if (!f->at(0)) return fail(missing_field("hasUpdate"));
  TAKE(out.has_update, read_json<bool>(*f->at(0)));
  // The record has a plain bool, so the optional is read aside and both absent and null count as
  // false.
  std::optional<bool> force;
  TAKE(force, optional_field<bool>(*f, 1));
  out.force = force.value_or(false);
  // The latest version may be missing even when hasUpdate is true; nothing here compares the two,
  // so a caller must test latest before using it.
  if (const Json* latest = f->at(2); latest && !latest->is_null()) {
    TAKE(out.latest, read_latest(*latest));
  }
  TAKE(out.note, optional_field<std::string>(*f, 3));
  return out;
}

// Items keep the order of the reply, and an empty array gives an empty list. One bad item fails
// the whole changelog.
Result<std::vector<ChangelogItem>> parse_changelog(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return doc.failure();
  if (!doc->is_array()) return fail(invalid_type(*doc, "a sequence"));
  std::vector<ChangelogItem> items;
  for (const Json& e : *doc) {
    auto item = read_changelog_item(e);
    if (!item) return item.failure();
    items.push_back(std::move(*item));
  }
  return items;
}

// Keys come out in insertion order, kept the same as in LATEST_FIELDS.
nlohmann::ordered_json latest_version_json(const LatestVersion& v) {
  nlohmann::ordered_json j;
  j["versionName"] = v.version_name;
  j["versionCode"] = or_null(v.version_code);
  j["releaseDate"] = or_null(v.release_date);
  j["notes"] = or_null(v.notes);
  j["fileSize"] = or_null(v.file_size);
  j["downloadUrl"] = or_null(v.download_url);
  return j;
}

// The four keys are written even for an empty item, as nulls, so a reader can rely on their
// presence.
nlohmann::ordered_json changelog_item_json(const ChangelogItem& item) {
  nlohmann::ordered_json j;
  j["versionName"] = or_null(item.version_name);
  j["versionCode"] = or_null(item.version_code);
  j["releaseDate"] = or_null(item.release_date);
  j["notes"] = or_null(item.notes);
  return j;
}

}  // namespace vornale
