/*
 * Runs the profile commands end to end: records are created or rewritten through an upsert, read
 * back, and compared with literal values or with a digest of the expected canonical text. Raw SQL
 * on the real_profile table is used where a reply cannot show how a column is stored, or where a
 * test needs known times and counters in place. Those queries carry no WHERE clause, so they count
 * on each test starting from an empty table. The digest and metadata helpers are also called
 * directly for cases that need no stored record.
 */
#include "profile_fixture.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/v2_param_meta.hpp"

#include <vector>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Digest of {"a":[true,null,"x"],"b":1}, kept as a literal so that sha256_hex is checked against a
// fixed value and not only against its own output.
constexpr const char* FP_AB = "54a65415ad370228851a1da4b31b6fd42dc58b19a50d35cae759325f7388ce64";

class ProfileV2 : public test::ProfileLibraryTest {
 protected:
  Json upsert(Json input) { return ok("profile_upsert_v2", {{"input", std::move(input)}}); }
  Json get(const std::string& id) { return ok("profile_get", {{"id", id}}); }
  // Sets allowDuplicate because equal content would otherwise be answered with the id of the
  // earlier record, and the caller would read that record's fingerprint instead of a newly
  // computed one.
  std::string fingerprint_of(Json input) {
    input["allowDuplicate"] = true;
    return get(upsert(std::move(input))["id"])["fingerprint"];
  }
  // The count comes back as text, which is why callers compare it with "1" or "2" and not with
  // numbers.
  std::string rows() { return sql("SELECT COUNT(*) FROM real_profile"); }
};

TEST_F(ProfileV2, FingerprintIsTheDigestOfCanonicalContent) {
  EXPECT_EQ(sha256_hex(R"({"a":[true,null,"x"],"b":1})"), FP_AB);
  // The key order and the spaces differ from the canonical text, so the digest matches only if
  // keys are sorted and whitespace outside strings is dropped.
  const Json compact = {{"name", "n"}, {"customJson", R"( {"b": 1, "a": [true, null, "x"]} )"}};
  EXPECT_EQ(fingerprint_of(compact), FP_AB);
  EXPECT_EQ(fingerprint_of({{"name", "n"}, {"customJson", "{\n  \"a\": [ true,\n null, \"x\" ],\n\t\"b\": 1\n}\n"}}), FP_AB);
  Json with_text = compact;
  // Device data that does not parse as JSON adds nothing to the digest. The main content is
  // treated differently: there, text that does not parse is digested as text.
  with_text["devdataJson"] = "not json";
  EXPECT_EQ(fingerprint_of(with_text), FP_AB);
  Json with_empty = compact;
  // An empty object does parse, so it counts: the digested text becomes the canonical content, a
  // '|' and then {}. Absent device data and "{}" therefore give different fingerprints.
  with_empty["devdataJson"] = "{}";
  const std::string fp_empty = fingerprint_of(with_empty);
  EXPECT_EQ(fp_empty.substr(0, 8), "275e2065");
  EXPECT_EQ(fp_empty, sha256_hex(R"({"a":[true,null,"x"],"b":1}|{})"));

  // Text that is not JSON is digested trimmed, as it is; the last of repeated keys wins; a number out of range
  // makes the text plain text.
  EXPECT_EQ(fingerprint_of({{"name", "w"}, {"customJson", "  word\n"}}), sha256_hex("word"));
  // Sorting reaches nested objects, so z and y swap places, while the array [2,1] keeps its order
  // because order is part of an array's meaning.
  EXPECT_EQ(fingerprint_of({{"name", "d"}, {"customJson", R"({"k": 1, "k": {"z": 1, "y": [2, 1]}})"}}),
            sha256_hex(R"({"k":{"y":[2,1],"z":1}})"));
  // 1e400 is beyond the range of a double. The space after the colon survives in the digested
  // text, which shows that the canonical writer was not used.
  EXPECT_EQ(fingerprint_of({{"name", "big"}, {"customJson", R"({"n": 1e400})"}}), sha256_hex(R"({"n": 1e400})"));
  EXPECT_EQ(canonical_json_text(Json::parse(R"({"é":1,"Z":2,"a":3})")), "{\"Z\":2,\"a\":3,\"é\":1}");
  // Nesting too deep to write back is digested as text instead of crashing the writer.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(fingerprint_of({{"name", "deep"}, {"customJson", deep}}), sha256_hex(deep));
  const std::string nested = std::string(FINGERPRINT_MAX_DEPTH, '[') + std::string(FINGERPRINT_MAX_DEPTH, ']');
  EXPECT_EQ(content_fingerprint(nested, std::nullopt), sha256_hex(nested));  // canonical form of itself
}

TEST_F(ProfileV2, SecondCreateOfTheSameContentIsADuplicate) {
  const Json first = upsert({{"name", "first"}, {"customJson", R"({"b": 1, "a": [true, null, "x"]})"}});
  EXPECT_EQ(first["duplicate"], false);
  EXPECT_TRUE(first["duplicateOf"].is_null());
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  // Only the layout, the key order and the name differ from the first record. The reply carries
  // the existing record's id and name, and no row is added.
  const Json again = upsert({{"name", "second"}, {"customJson", "{\"a\":[true,null,\"x\"],\n \"b\":1}"}});
  EXPECT_EQ(again, Json({{"id", first["id"]}, {"duplicate", true}, {"duplicateOf", "first"}}));
  EXPECT_EQ(rows(), "1");
  const Json allowed =
      upsert({{"name", "second"}, {"customJson", R"({"a":[true,null,"x"],"b":1})"}, {"allowDuplicate", true}});
  EXPECT_EQ(allowed["duplicate"], false);
  EXPECT_NE(allowed["id"], first["id"]);
  EXPECT_EQ(rows(), "2");
  // Content made only of whitespace is empty once trimmed and is refused, so the count below stays
  // at 2.
  EXPECT_EQ(error("profile_upsert_v2", {{"input", {{"name", "e"}, {"customJson", " \n\t "}}}}), "参数内容为空");
  EXPECT_EQ(rows(), "2");
}

TEST_F(ProfileV2, CreateDefaultsAndRewriteColumns) {
  // The brand is set here only so that the rewrite further down can show it being cleared.
  const std::string id = upsert({{"name", "p"}, {"customJson", "  {\"x\":1}  "}, {"brand", "B"}})["id"];
  Json p = get(id);
  EXPECT_EQ(p["source"], "manual");
  EXPECT_EQ(p["payloadFormat"], "json");
  EXPECT_EQ(p["androidVer"], 0);
  EXPECT_EQ(p["tags"], Json::array());
  EXPECT_EQ(p["kind"], "v2_param");
  EXPECT_EQ(p["customJson"], "{\"x\":1}");
  EXPECT_EQ(p["createdAt"], p["updatedAt"]);
  // typeof is needed because joining a NULL with || would turn the whole result into NULL. Missing
  // tags are stored as the text [], missing field sources as a real NULL.
  EXPECT_EQ(sql("SELECT tags || '|' || typeof(field_sources) FROM real_profile"), "[]|null");
  // Gives the row values that differ from the defaults, so the rewrite can be seen to keep or
  // replace each one. The old dates matter because times are stored to the second, and a test this
  // quick could otherwise see equal ones.
  exec("UPDATE real_profile SET use_count = 4, enabled = 0, created_at = '2020-01-01 00:00:00', "
       "updated_at = '2020-01-01 00:00:00'");

  // A rewrite replaces the editable columns as a whole: the omitted brand becomes null instead of
  // keeping "B". The source, use count, enabled flag and creation time stay, even though a source
  // is sent.
  const Json rewritten = upsert({{"id", id},
                                 {"name", "p2"},
                                 {"customJson", "{\"x\":2}"},
                                 {"source", "ignored"},
                                 {"tags", {"a", "b"}},
                                 {"fieldSources", {{"x", "generated"}}}});
  EXPECT_EQ(rewritten, Json({{"id", id}, {"duplicate", false}, {"duplicateOf", nullptr}}));
  p = get(id);
  EXPECT_TRUE(p["brand"].is_null());
  EXPECT_EQ(p["name"], "p2");
  EXPECT_EQ(p["source"], "manual");
  EXPECT_EQ(p["useCount"], 4);
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["createdAt"], "2020-01-01 00:00:00");
  EXPECT_NE(p["updatedAt"], "2020-01-01 00:00:00");
  EXPECT_EQ(p["fingerprint"], sha256_hex("{\"x\":2}"));
  EXPECT_EQ(sql("SELECT tags || field_sources FROM real_profile"), R"(["a","b"]{"x":"generated"})");

  // An id without a row is echoed in the reply but creates nothing; giving an id means update,
  // never insert.
  EXPECT_EQ(upsert({{"id", "nobody"}, {"name", "x"}, {"customJson", "{}"}})["id"], "nobody");
  EXPECT_EQ(rows(), "1");
}

TEST_F(ProfileV2, RawFileIsStoredByItsDigest) {
  const fs::path raw = dir_ / "params";
  // The length is given explicitly and the last byte, 0xFF, is not valid UTF-8, so the file has to
  // be carried as bytes and not as text.
  test::write_file(raw, std::string("\x01\x02raw\xff", 6));
  const std::string digest = sha256_hex(std::string("\x01\x02raw\xff", 6));
  const Json created =
      upsert({{"name", "r"}, {"customJson", "x"}, {"payloadFormat", "raw"}, {"rawPath", raw.string()}});
  const Json p = get(created["id"]);
  // The stored name is the digest of the file's bytes. The source has no extension, so .dat is
  // used.
  EXPECT_EQ(p["storedPath"], "raws/v2/" + digest + ".dat");
  EXPECT_EQ(p["packSize"], 6);
  EXPECT_EQ(test::read_file(root() / "raws/v2" / (digest + ".dat")), test::read_file(raw));

  const fs::path upper = dir_ / "other.BIN";
  test::write_file(upper, "other");
  // The format is matched with case: "RAW" still creates the record, but no file is copied.
  const Json capital = upsert({{"name", "c"}, {"customJson", "y"}, {"payloadFormat", "RAW"}, {"rawPath", upper.string()}});
  EXPECT_TRUE(get(capital["id"])["storedPath"].is_null());
  // A source file that cannot be found does not fail the upsert; the record is created without a
  // stored path.
  const Json missing = upsert({{"name", "m"}, {"customJson", "z"}, {"payloadFormat", "raw"}, {"rawPath", "/nope"}});
  EXPECT_TRUE(get(missing["id"])["storedPath"].is_null());
  // The extension is taken from the source name and lowercased, .BIN becoming .bin.
  const Json ext = upsert({{"name", "e"}, {"customJson", "w"}, {"payloadFormat", "raw"}, {"rawPath", upper.string()}});
  EXPECT_EQ(get(ext["id"])["storedPath"], "raws/v2/" + sha256_hex("other") + ".bin");
  // Nothing but the stored copies in the folder: no temporary file is left behind.
  int files = 0;
  // Two files are expected, the .dat and the .bin; the "RAW" and "/nope" records must not have
  // added any.
  for (const auto& e : fs::directory_iterator(root() / "raws/v2")) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST_F(ProfileV2, InputRecordIsReadStrictly) {
  // The input may also be an array read by position. Index 1 is the name, 6 the Android version
  // and 9 the content; null in the other places is accepted as not given.
  Json array = Json::array();
  for (int i = 0; i < 17; ++i) array.push_back(nullptr);
  array[1] = "arr";
  array[9] = "{\"q\":1}";
  array[6] = 11;
  const Json created = upsert(array);
  EXPECT_EQ(get(created["id"])["androidVer"], 11);
  const std::string prefix = "invalid args `input` for command `profile_upsert_v2`: ";
  // Dropping the last element leaves 16. A short array is refused even though the element removed
  // was only a null.
  array.erase(16);
  EXPECT_EQ(error("profile_upsert_v2", {{"input", array}}),
            prefix + "invalid length 16, expected struct UpsertV2Input with 17 elements");
  EXPECT_EQ(error("profile_upsert_v2", {{"input", {{"customJson", "{}"}}}}), prefix + "missing field `name`");
  EXPECT_EQ(error("profile_upsert_v2", {{"input", {{"name", "n"}, {"customJson", "{}"}, {"androidVer", 1.5}}}}),
            prefix + "invalid type: floating point `1.5`, expected i64");
  // Sent as raw text because a Json object cannot hold the same key twice, so the repeat would be
  // lost before the command saw it.
  EXPECT_EQ(call_text("profile_upsert_v2", R"({"input":{"name":"a","name":"b","customJson":"{}"}})"),
            "error " + prefix + "duplicate field `name`");
}

TEST(V2ParamMeta, ReadsBrandModelAndVersionFromTheEntryList) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> brand, model;
    std::int64_t version;
  };
  // A key matches when it is the whole name or follows a dot, so persist.vendor.ro.product.model
  // counts and ro.product.model2 does not. The description is consulted when the name has no dot.
  // Versions must be whole and not negative: "+12" gives 12, while "13.0", "T" and "-1" give 0,
  // the value for nothing found. A top-level env that is an object ends the search, and dev_data
  // is not tried.
  const Case cases[] = {
      {"name with spaces around the value", R"({"env":[{"name":"ro.product.brand","value":"  Acme "}]})", "Acme",
       std::nullopt, 0},
      {"blank value passed over",
       R"({"env":[{"description":"ro.product.brand","value":"  "},{"name":"x.ro.product.brand","value":"B2"}]})",
       "B2", std::nullopt, 0},
      {"prefix and dot match", R"({"env":[{"name":"persist.vendor.ro.product.model","value":"M1"}]})", std::nullopt,
       "M1", 0},
      {"continuing label does not", R"({"env":[{"name":"ro.product.model2","value":"M1"}]})", std::nullopt,
       std::nullopt, 0},
      {"name wins over free description",
       R"({"env":[{"name":"ro.product.brand","description":"the brand","value":"N"}]})", "N", std::nullopt, 0},
      {"description when name has no dot",
       R"({"env":[{"name":"brand","description":"RO.PRODUCT.BRAND","value":"D"}]})", "D", std::nullopt, 0},
      {"dotted member name", R"({"env":[{"ro.product.manufacturer":1,"value":"Maker"}]})", "Maker", std::nullopt, 0},
      {"marketname before model",
       R"({"env":[{"name":"ro.product.model","value":"m"},{"name":"ro.product.marketname","value":"Market"}]})",
       std::nullopt, "Market", 0},
      {"dev_data list", R"({"dev_data":{"env":[{"name":"ro.build.version.release","value":"13"}]}})", std::nullopt,
       std::nullopt, 13},
      {"devData list", R"({"devData":{"env":[{"name":"ro.build.version.release","value":"+12"}]}})", std::nullopt,
       std::nullopt, 12},
      {"top-level env that is an object",
       R"({"env":{"a":1},"dev_data":{"env":[{"name":"ro.product.brand","value":"X"}]}})", std::nullopt,
       std::nullopt, 0},
      {"fraction", R"({"env":[{"name":"ro.build.version.release","value":"13.0"}]})", std::nullopt, std::nullopt, 0},
      {"letter", R"({"env":[{"name":"ro.build.version.release","value":"T"}]})", std::nullopt, std::nullopt, 0},
      {"negative", R"({"env":[{"name":"ro.build.version.release","value":"-1"}]})", std::nullopt, std::nullopt, 0},
      {"codename key", R"({"env":[{"name":"ro.build.version.release_or_codename","value":"14"}]})", std::nullopt,
       std::nullopt, 14},
      {"not an object", R"([1])", std::nullopt, std::nullopt, 0},
      {"not json", "nope", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(c.name);
    const V2ParamMeta meta = parse_v2_param_json(c.json);
    EXPECT_EQ(meta.brand, c.brand);
    EXPECT_EQ(meta.model, c.model);
    EXPECT_EQ(meta.android_ver, c.version);
  }
}

TEST_F(ProfileV2, RefreshMetaDerivesWhatItFinds) {
  // An empty entry list yields nothing to derive, so the refresh counts no change and the version
  // entered by hand stays 9.
  const std::string plain = upsert({{"name", "plain"}, {"customJson", R"({"env":[]})"}, {"androidVer", 9}})["id"];
  EXPECT_EQ(ok("profile_refresh_meta"), 0);
  EXPECT_EQ(get(plain)["androidVer"], 9);

  const std::string rich =
      upsert({{"name", "rich"},
              {"customJson", R"({"env":[{"name":"ro.product.brand","value":"Acme"}]})"},
              {"model", "Old"},
              {"androidVer", 11}})["id"];
  const std::string versioned =
      upsert({{"name", "v"}, {"customJson", R"({"env":[{"name":"ro.build.version.release","value":"14"}]})"}})["id"];
  // The marker is no real timestamp, so a row still holding it afterwards was not written.
  exec("UPDATE real_profile SET updated_at = 'then'");
  // Counts changed rows only: rich gains a brand and versioned gains a version, while plain is
  // passed over.
  EXPECT_EQ(ok("profile_refresh_meta"), 2);
  const Json r = get(rich);
  EXPECT_EQ(r["brand"], "Acme");
  // No model entry was found, and a missing value does not clear the stored one.
  EXPECT_EQ(r["model"], "Old");
  EXPECT_EQ(r["androidVer"], 11);  // a derived 0 never overwrites
  EXPECT_NE(r["updatedAt"], "then");
  EXPECT_EQ(get(versioned)["androidVer"], 14);
  EXPECT_EQ(get(plain)["updatedAt"], "then");
}

// The records reach the page with their keys in the records' own order: the upsert reply, the profile, the
// list reply and the bucket entries, as exact texts.
TEST_F(ProfileV2, RepliesKeepTheirKeyOrder) {
  // The field sources are sent as b, a and expected back as a, b, whereas the record's own keys
  // must keep their declared order. The text comparison covers both.
  const std::string reply = call("profile_upsert_v2", {{"input", {{"name", "n"},
                                                                  {"tags", {"x"}},
                                                                  {"customJson", R"({"a":1})"},
                                                                  {"fieldSources", {{"b", "generated"}, {"a", "manual"}}}}}});
  // Stops the test here on failure, because the next line cuts three characters and parses the
  // rest as JSON.
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  const std::string id = Json::parse(reply.substr(3))["id"];
  EXPECT_EQ(reply, R"(ok {"id":")" + id + R"(","duplicate":false,"duplicateOf":null})");
  EXPECT_EQ(call("profile_upsert_v2", {{"input", {{"name", "m"}, {"customJson", R"({"a":1})"}}}}),
            R"(ok {"id":")" + id + R"(","duplicate":true,"duplicateOf":"n"})");

  // Fixed times make the full text predictable; the id and the fingerprint are spliced in from the
  // actual row.
  exec("UPDATE real_profile SET created_at = '2026-01-02 03:04:05', updated_at = '2026-01-02 03:04:06'");
  const std::string profile =
      R"({"id":")" + id +
      R"(","kind":"v2_param","name":"n","tags":["x"],"note":null,"source":"manual","sourceDevice":null,)"
      R"("androidVer":0,"brand":null,"model":null,"customJson":"{\"a\":1}","devdataJson":null,"payloadFormat":"json",)"
      R"("fieldSources":{"a":"manual","b":"generated"},"importExt":null,"detectBasis":null,"storedPath":null,)"
      R"("packSize":null,"packSha256":null,"packManifest":null,"useCount":0,"lastUsedAt":null,"enabled":true,)"
      R"("createdAt":"2026-01-02 03:04:05","updatedAt":"2026-01-02 03:04:06","fingerprint":")" +
      sql("SELECT fingerprint FROM real_profile") + R"("})";
  EXPECT_EQ(call("profile_get", {{"id", id}}), "ok " + profile);
  EXPECT_EQ(call("profile_list"), R"(ok {"list":[)" + profile + R"(],"total":1,"page":1,"pageSize":50})");
  // One record can count in several buckets, here all, v2_param and unused, and buckets without
  // records are still sent with a count of 0.
  EXPECT_EQ(call("profile_bucket_stats"),
            R"(ok [{"key":"all","count":1},{"key":"v2_param","count":1},{"key":"v3_pack","count":0},)"
            R"({"key":"unused","count":1},{"key":"recent7","count":0}])");
}

}  // namespace
}  // namespace vornale
