/*
 * Pairs each plain struct with a JsonRead specialization that fills it through a RecordReader. The
 * reads run one after another, and the reader is asked once at the end whether all went well, so a
 * half-filled struct is never returned. A new field needs a place in the struct, a read at the
 * same position and a higher field count.
 */
#pragma once
// The records the profile commands receive. Each is read from an object by key or from an array of exactly
// its field values in this declaration order.
#include "support/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// Nothing is defaulted or checked here; profile_list supplies the defaults and limits when it
// builds its query.
struct ListQuery {
  // Takes "all", "v2_param", "v3_pack", "unused", "recent7", a version such as "and14", or "tag:"
  // followed by a whole tag.
  std::optional<std::string> bucket;
  std::optional<std::string> keyword;
  std::optional<bool> only_generated;
  std::optional<bool> include_disabled;
  // Knows "name", "createdAt" and "lastUsedAt"; other values sort by use count.
  std::optional<std::string> sort;
  std::optional<std::string> dir;
  // Counts from 1; lower values are raised to 1.
  std::optional<std::int64_t> page;
  // Brought into the range 1 to 500, with 50 when absent.
  std::optional<std::int64_t> page_size;
};

// Also built in code by import_text, which leaves id, tags, note, source_device, devdata_json and
// raw_path unset.
struct UpsertV2Input {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> note;
  std::optional<std::string> source;
  std::optional<std::string> source_device;
  std::optional<std::int64_t> android_ver;
  std::optional<std::string> brand;
  std::optional<std::string> model;
  std::string custom_json;
  std::optional<std::string> devdata_json;
  std::optional<std::string> payload_format;
  std::optional<Json> field_sources;
  std::optional<std::string> import_ext;
  std::optional<std::string> detect_basis;
  std::optional<std::string> raw_path;
  std::optional<bool> allow_duplicate;
};

// An absent field keeps its stored value, so a note can be emptied with "" but not set back to
// NULL. An empty tag list is a value too and removes the tags.
struct UpdateMetaInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> note;
  std::optional<bool> enabled;
};

struct ImportDecision {
  std::string path;
  // "skipped" and "v3_pack" are handled apart; any other value is imported as a parameter file,
  // and "v2_param" then marks text as "json" instead of "raw".
  std::string kind;
  std::optional<std::string> name;
  // Overrides the manifest of a pack, but for parameter text it is used only when the text holds
  // no positive version.
  std::optional<std::int64_t> android_ver;
  std::optional<std::string> detect_basis;
  std::optional<std::string> source;
  // When present, used in place of the text read from the file.
  std::optional<std::string> custom_json;
  std::optional<Json> field_sources;
  // Absent counts as false for packs and raw files, so known content is not inserted again.
  std::optional<bool> allow_duplicate;
};

struct UsageInput {
  std::string profile_id;
  std::string device;
  std::optional<std::string> host_ip;
  std::optional<std::string> api_port;
  // The false is only a starting value: the reader requires the key.
  bool ok = false;
  std::optional<std::string> message;
};

template <>
struct JsonRead<ListQuery> {
  static Result<ListQuery> read(const Json& v) {
    // The 8 is the number of fields and has to match the reads below.
    RecordReader r(v, "ListQuery", 8);
    ListQuery q;
    q.bucket = r.optional<std::string>("bucket");
    q.keyword = r.optional<std::string>("keyword");
    q.only_generated = r.optional<bool>("onlyGenerated");
    q.include_disabled = r.optional<bool>("includeDisabled");
    q.sort = r.optional<std::string>("sort");
    q.dir = r.optional<std::string>("dir");
    q.page = r.optional<std::int64_t>("page");
    q.page_size = r.optional<std::int64_t>("pageSize");
    // Checked before the struct is handed out, because a failed read leaves its field without a
    // usable value.
    if (!r.ok()) return r.failure();
    return q;
  }
};

template <>
struct JsonRead<UpsertV2Input> {
  static Result<UpsertV2Input> read(const Json& v) {
    RecordReader r(v, "UpsertV2Input", 17);
    UpsertV2Input in;
    in.id = r.optional<std::string>("id");
    in.name = r.required<std::string>("name");
    in.tags = r.optional<std::vector<std::string>>("tags");
    in.note = r.optional<std::string>("note");
    in.source = r.optional<std::string>("source");
    in.source_device = r.optional<std::string>("sourceDevice");
    in.android_ver = r.optional<std::int64_t>("androidVer");
    in.brand = r.optional<std::string>("brand");
    in.model = r.optional<std::string>("model");
    in.custom_json = r.required<std::string>("customJson");
    in.devdata_json = r.optional<std::string>("devdataJson");
    in.payload_format = r.optional<std::string>("payloadFormat");
    // Read as plain Json, so its inner shape is not checked at this point.
    in.field_sources = r.optional<Json>("fieldSources");
    in.import_ext = r.optional<std::string>("importExt");
    in.detect_basis = r.optional<std::string>("detectBasis");
    in.raw_path = r.optional<std::string>("rawPath");
    in.allow_duplicate = r.optional<bool>("allowDuplicate");
    if (!r.ok()) return r.failure();
    return in;
  }
};

template <>
struct JsonRead<UpdateMetaInput> {
  static Result<UpdateMetaInput> read(const Json& v) {
    // Only the id is required; an input with nothing else changes just the row's update time.
    RecordReader r(v, "UpdateMetaInput", 5);
    UpdateMetaInput in;
    in.id = r.required<std::string>("id");
    in.name = r.optional<std::string>("name");
    in.tags = r.optional<std::vector<std::string>>("tags");
    in.note = r.optional<std::string>("note");
    in.enabled = r.optional<bool>("enabled");
    if (!r.ok()) return r.failure();
    return in;
  }
};

template <>
struct JsonRead<ImportDecision> {
  static Result<ImportDecision> read(const Json& v) {
    // Path and kind are required even for a skipped file, since the path is echoed in its result.
    RecordReader r(v, "ImportDecision", 9);
    ImportDecision d;
    d.path = r.required<std::string>("path");
    d.kind = r.required<std::string>("kind");
    d.name = r.optional<std::string>("name");
    d.android_ver = r.optional<std::int64_t>("androidVer");
    d.detect_basis = r.optional<std::string>("detectBasis");
    d.source = r.optional<std::string>("source");
    d.custom_json = r.optional<std::string>("customJson");
    d.field_sources = r.optional<Json>("fieldSources");
    d.allow_duplicate = r.optional<bool>("allowDuplicate");
    if (!r.ok()) return r.failure();
    return d;
  }
};

template <>
struct JsonRead<UsageInput> {
  static Result<UsageInput> read(const Json& v) {
    RecordReader r(v, "UsageInput", 6);
    UsageInput in;
    in.profile_id = r.required<std::string>("profileId");
    in.device = r.required<std::string>("device");
    in.host_ip = r.optional<std::string>("hostIp");
    in.api_port = r.optional<std::string>("apiPort");
    in.ok = r.required<bool>("ok");
    in.message = r.optional<std::string>("message");
    if (!r.ok()) return r.failure();
    return in;
  }
};

}  // namespace vornale
