#pragma once
// A stored device profile as the page reads it: one real_profile row turned into its JSON record, keys in the
// record's order.
#include "db/sqlite.hpp"
#include "dispatch/ordered_reply.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

// Every column of real_profile in table order; each read selects exactly these.
inline constexpr const char* PROFILE_SELECT_COLUMNS =
    "id, kind, name, tags, note, source, source_device, android_ver, brand, model, custom_json, devdata_json, "
    "payload_format, field_sources, import_ext, detect_basis, stored_path, pack_size, pack_sha256, pack_manifest, "
    "use_count, last_used_at, enabled, created_at, updated_at, fingerprint";

// The row under the statement as a profile record. Columns are found by name; a missing column or a value of
// the wrong storage class fails with the database layer's text. Malformed tags, field sources or manifests
// read as [] or null instead.
Result<OrderedJson> profile_row_read(const sqlite::Statement& row);

// The profile with that id, none when there is no such row.
Result<std::optional<OrderedJson>> profile_load(sqlite::Connection& db, std::string_view id);

// Lenient parse for stored JSON texts (keys in the text's order, the last of repeated keys wins); discarded when
// the text is not JSON.
OrderedJson parse_stored_json(std::string_view text);

}  // namespace vornale
