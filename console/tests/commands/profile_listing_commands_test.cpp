/*
 * Seeds a profile library directly through SQL and checks what the listing, lookup, statistics and
 * storage-root commands answer. SetUp turns the seed table and eleven generated rows into one
 * batch of inserts, so a test starts from 30 profiles, 27 of them enabled. Many expectations go
 * through ids(), which reduces a reply to its sequence of ids, so they check selection and order
 * together. Changing a seed's use count, kind, version or enabled flag therefore shifts totals and
 * sequences in several tests at once. Tests that empty the table or break the store do so after
 * the queries that need the seeded rows.
 */
#include "profile_fixture.hpp"

#include "db/alias_db.hpp"
#include "db/app_settings.hpp"

#include <vector>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// One row to insert. The text members are pasted into SQL: most are wrapped in single quotes by
// insert(), while the two marked as expressions go in bare, so NULL or a datetime() call is
// evaluated by SQLite.
struct Seed {
  const char* id;
  const char* kind;
  const char* name;
  int android_ver;
  int use_count;
  const char* last_used;  // SQL expression
  int enabled;
  const char* tags;
  const char* field_sources;  // SQL expression
};

// 30 profiles: parameter sets and packs of Android 7, 12, 13 (disabled only) and 14, with uses, tags, a
// disabled profile or two and a name holding 500.
const Seed LIBRARY[] = {
    {"p01", "v2_param", "alpha", 0, 5, "datetime('now','localtime','-1 days')", 1, R"(["vip","cn"])", "NULL"},
    {"p02", "v2_param", "Bravo", 0, 5, "datetime('now','localtime','-10 days')", 1, R"(["vip2"])", "NULL"},
    {"p03", "v2_param", "charlie", 0, 9, "datetime('now','localtime','-2 hours')", 1, "[]",
     R"('{"imei":"generated"}')"},
    {"p04", "v2_param", "Model 500", 0, 0, "NULL", 1, "[]", "NULL"},
    {"p05", "v2_param", "delta", 0, 1, "'2020-01-01 00:00:00'", 0, "[]", "NULL"},
    {"p06", "v2_param", "echo", 0, 2, "NULL", 1, "not json", "NULL"},
    {"p07", "v2_param", "foxtrot", 0, 0, "NULL", 1, "[]", "NULL"},
    {"p08", "v2_param", "golf", 0, 3, "datetime('now','localtime','-8 days')", 1, "[]", "NULL"},
    {"p09", "v2_param", "hotel", 0, 0, "NULL", 1, "[]", "NULL"},
    {"p10", "v2_param", "india", 0, 7, "datetime('now','localtime','-3 days')", 1, "[]", "NULL"},
    {"k01", "v3_pack", "pack7a", 7, 1, "NULL", 1, "[]", "NULL"},
    {"k02", "v3_pack", "pack7b", 7, 0, "NULL", 1, "[]", "NULL"},
    {"k03", "v3_pack", "pack7c", 7, 0, "NULL", 0, "[]", "NULL"},
    {"k04", "v3_pack", "pack12", 12, 4, "NULL", 1, "[]", "NULL"},
    {"k05", "v3_pack", "pack13", 13, 0, "NULL", 0, "[]", "NULL"},
    {"k06", "v3_pack", "pack14a", 14, 0, "NULL", 1, "[]", "NULL"},
    {"k07", "v3_pack", "pack14b", 14, 6, "NULL", 1, "[]", "NULL"},
    {"k08", "v3_pack", "pack0", 0, 0, "NULL", 1, "[]", "NULL"},
    {"k09", "v3_pack", "pack100", 100, 0, "NULL", 1, "[]", "NULL"},
};

class ProfileListing : public test::ProfileLibraryTest {
 protected:
  // The base SetUp has to run first, because exec() needs the library it prepares. The inserts are
  // gathered into one string and run in a single call.
  void SetUp() override {
    ProfileLibraryTest::SetUp();
    std::string batch;
    for (const Seed& s : LIBRARY) batch += insert(s);
    // Eleven more plain parameter sets, never used: 30 in all.
    for (int i = 11; i <= 21; ++i) {
      // The Seed below only borrows this string's characters, so the string must live until
      // insert() has copied them into the statement.
      const std::string id = "q" + std::to_string(i);
      batch += insert(Seed{id.c_str(), "v2_param", id.c_str(), 0, 0, "NULL", 1, "[]", "NULL"});
    }
    exec(batch);
  }
  // Builds one INSERT without escaping, so a seed text must not contain a single quote. The digits
  // of the id become the day of created_at: "q21" gives 2024-01-21 and "k07" gives 2024-01-07. An
  // id must therefore be one letter and a two-digit day, and the createdAt expectations rest on
  // this.
  static std::string insert(const Seed& s) {
    return std::string("INSERT INTO real_profile (id, kind, name, tags, source, android_ver, use_count, last_used_at, "
                       "enabled, created_at, updated_at, fingerprint, field_sources) VALUES ('") +
           s.id + "', '" + s.kind + "', '" + s.name + "', '" + s.tags + "', 'manual', " +
           std::to_string(s.android_ver) + ", " + std::to_string(s.use_count) + ", " + s.last_used + ", " +
           std::to_string(s.enabled) + ", '2024-01-" + std::string(s.id).substr(1) + " 10:00:00', 'u', 'fp', " +
           s.field_sources + ");\n";
  }
  // Runs profile_list and keeps only the ids, in reply order. A null query sends an empty argument
  // object, which exercises the defaults; anything else is passed on under "query".
  std::vector<std::string> ids(const Json& query) {
    Json reply = ok("profile_list", query.is_null() ? Json::object() : Json{{"query", query}});
    std::vector<std::string> out;
    for (const auto& p : reply["list"]) out.push_back(p["id"]);
    return out;
  }
  using V = std::vector<std::string>;
};

// The 27 are the 30 rows less the disabled p05, k03 and k05. Use count runs from high to low and
// ties go by id: p01 and p02 both have 5, and the unused rows start at k02, since "k" sorts before
// "p" and "q".
TEST_F(ProfileListing, DefaultQueryListsEnabledByUseCountThenId) {
  const Json reply = ok("profile_list");
  EXPECT_EQ(reply["total"], 27);
  EXPECT_EQ(reply["page"], 1);
  EXPECT_EQ(reply["pageSize"], 50);
  ASSERT_EQ(reply["list"].size(), 27u);
  const V all = ids(Json());
  EXPECT_EQ(V(all.begin(), all.begin() + 14),
            (V{"p03", "p10", "k07", "p01", "p02", "k04", "p08", "p06", "k01", "k02", "k06", "k08", "k09", "p04"}));
  // An explicit null query has to give the same reply as leaving the argument out.
  EXPECT_EQ(ok("profile_list", {{"query", nullptr}}), reply);

  const Json& first = reply["list"][0];
  EXPECT_EQ(first["id"], "p03");
  EXPECT_EQ(first["fieldSources"], Json({{"imei", "generated"}}));
  EXPECT_EQ(first["enabled"], true);
  EXPECT_TRUE(first["customJson"].is_null());
  // The number of keys in a listed record. A field added to or dropped from the record must be
  // matched here.
  EXPECT_EQ(first.size(), 26u);
  const Json echo = ok("profile_get", {{"id", "p06"}});
  EXPECT_EQ(echo["tags"], Json::array());  // stored text that is not an array
  // An unknown id is answered with null, not with an error.
  EXPECT_TRUE(ok("profile_get", {{"id", "nobody"}}).is_null());
}

// Bucket keys fall into three groups: known keys that filter, keys starting with "and" that select
// nothing when no usable version follows, and unrecognised keys that do not filter at all.
TEST_F(ProfileListing, BucketsSelectAsTheirKeysSay) {
  struct Case {
    const char* bucket;
    V expected;  // sorted by use count then id
  };
  // "and07" reads as version 7. "and0" and "and100" stay empty even though the enabled k08 and k09
  // carry exactly those versions, so the bucket accepts a limited range of versions. "tag:vip"
  // must match a whole tag, so p02 with "vip2" is left out. "recent7" keeps uses 2 hours, 1 day
  // and 3 days old and drops p08 at 8 days and p02 at 10.
  const std::vector<Case> cases = {
      {"and7", {"k01", "k02"}},
      {"and07", {"k01", "k02"}},
      {"and14", {"k07", "k06"}},
      {"and0", {}},
      {"and100", {}},
      {"and", {}},
      {"and1x", {}},
      {"v3_pack", {"k07", "k04", "k01", "k02", "k06", "k08", "k09"}},
      {"tag:vip", {"p01"}},
      {"tag:vip2", {"p02"}},
      {"recent7", {"p03", "p10", "p01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    EXPECT_EQ(ids({{"bucket", c.bucket}}), c.expected);
  }
  // Not a version bucket: every enabled profile.
  EXPECT_EQ(ok("profile_list", {{"query", {{"bucket", "AND12"}}}})["total"], 27);
  // An unrecognised bucket gives the full enabled total of 27, just as the upper-case "AND12" does
  // above; keys are case-sensitive.
  EXPECT_EQ(ok("profile_list", {{"query", {{"bucket", "no such bucket"}}}})["total"], 27);
  // The 18 unused rows are p04, p07 and p09, then k02, k06, k08 and k09, and the eleven generated
  // ones. The disabled k03 and k05 are unused too but are not counted.
  EXPECT_EQ(ok("profile_list", {{"query", {{"bucket", "unused"}}}})["total"], 18);
  EXPECT_EQ(ok("profile_list", {{"query", {{"bucket", "v2_param"}}}})["total"], 20);
  // Only includeDisabled brings in k03, the third Android 7 pack.
  EXPECT_EQ(ids({{"bucket", "and7"}, {"includeDisabled", true}}), (V{"k01", "k02", "k03"}));
  EXPECT_EQ(ids({{"onlyGenerated", true}}), V{"p03"});
}

// The keyword is trimmed, compared without regard to case and put into a LIKE pattern with its own
// wildcards still active. "50%" finds "Model 500" because the percent sign stands for the
// remaining characters.
TEST_F(ProfileListing, KeywordsMatchWithLikeAfterTrimming) {
  EXPECT_EQ(ids({{"keyword", "50%"}}), V{"p04"});
  EXPECT_EQ(ids({{"keyword", "  BRAVO "}}), V{"p02"});
  EXPECT_EQ(ids({{"keyword", "vip"}}), (V{"p01", "p02"}));  // the tags text too
  // The pattern needs at least one character after "pack1", which pack12, pack14a, pack14b and
  // pack100 have. The disabled pack13 would match too but is filtered out.
  EXPECT_EQ(ids({{"keyword", "pack1_"}}), (V{"k07", "k04", "k06", "k09"}));  // "_" stands for one character
  // A keyword of blanks trims to nothing and then does not filter.
  EXPECT_EQ(ok("profile_list", {{"query", {{"keyword", "   "}}}})["total"], 27);
  // A keyword is only ever a bound value.
  EXPECT_EQ(ok("profile_list", {{"query", {{"keyword", "' OR 1=1 --"}}}})["total"], 0);
}

// Page numbers below 1 become 1, page sizes are held between 1 and 500, and null means the
// default. The reply reports the values used, not those asked for, and the total ignores paging.
TEST_F(ProfileListing, PagesAndSortsClampAndFallBack) {
  struct Case {
    Json page, page_size;
    int used_page, used_size;
  };
  const Case cases[] = {{0, 0, 1, 1}, {-3, 1000, 1, 500}, {2, 10, 2, 10}, {nullptr, nullptr, 1, 50}};
  for (const auto& c : cases) {
    const Json reply = ok("profile_list", {{"query", {{"page", c.page}, {"pageSize", c.page_size}}}});
    EXPECT_EQ(reply["page"], c.used_page);
    EXPECT_EQ(reply["pageSize"], c.used_size);
    EXPECT_EQ(reply["total"], 27);
  }
  // Page 2 of size 10 has to begin with the eleventh row of the unpaged order, index 10.
  EXPECT_EQ(ids({{"page", 2}, {"pageSize", 10}}).front(), ids({{"pageSize", 50}})[10]);
  // Multiplying this page number by the page size does not fit in 64 bits. The answer still has to
  // be an empty page and not wrap round to real rows.
  EXPECT_TRUE(ids({{"page", INT64_MAX}, {"pageSize", 500}}).empty());

  // Only lower-case "desc" and "asc" count as directions. "DESC" falls back to the sort key's own
  // default, which is ascending for names.
  EXPECT_EQ(ids({{"bucket", "v3_pack"}, {"sort", "name"}, {"dir", "DESC"}}),
            ids({{"bucket", "v3_pack"}, {"sort", "name"}}));
  EXPECT_EQ(ids({{"bucket", "v3_pack"}, {"sort", "name"}}), (V{"k08", "k09", "k04", "k06", "k07", "k01", "k02"}));
  EXPECT_EQ(ids({{"bucket", "v3_pack"}, {"sort", "name"}, {"dir", "desc"}}),
            (V{"k02", "k01", "k07", "k06", "k04", "k09", "k08"}));
  EXPECT_EQ(ids({{"bucket", "v3_pack"}, {"dir", "DESC"}}), ids({{"bucket", "v3_pack"}}));
  // Reversing the use count does not reverse the tie-break: k02, k06, k08 and k09 all have no uses
  // and still run upwards by id.
  EXPECT_EQ(ids({{"bucket", "v3_pack"}, {"dir", "asc"}}), (V{"k02", "k06", "k08", "k09", "k01", "k04", "k07"}));
  // Without a direction, createdAt starts with the newest. The days come from the ids, so q21
  // leads.
  EXPECT_EQ(ids({{"bucket", "v2_param"}, {"sort", "createdAt"}, {"pageSize", 3}}), (V{"q21", "q20", "q19"}));
  EXPECT_EQ(ids({{"bucket", "v2_param"}, {"sort", "createdAt"}, {"dir", "asc"}, {"pageSize", 2}}), (V{"p01", "p02"}));

  // Never-used profiles come last in both directions.
  const V used_desc = {"p03", "p01", "p10", "p08", "p02"};
  const V used_asc = {"p02", "p08", "p10", "p01", "p03"};
  // The same five used rows must appear reversed at the front of both lists. p06 has two uses but
  // no last-used time, so it belongs with the never-used rows here.
  const V desc = ids({{"bucket", "v2_param"}, {"sort", "lastUsedAt"}});
  const V asc = ids({{"bucket", "v2_param"}, {"sort", "lastUsedAt"}, {"dir", "asc"}});
  EXPECT_EQ(V(desc.begin(), desc.begin() + 5), used_desc);
  EXPECT_EQ(V(asc.begin(), asc.begin() + 5), used_asc);
  EXPECT_EQ(desc[5], "p04");  // then by id
  EXPECT_EQ(asc[5], "p04");
}

// Version buckets are listed from high to low. Android 13 appears with a count of 0 because its
// only pack is disabled, while versions 0 and 100 get no bucket.
TEST_F(ProfileListing, BucketStatsCountEnabledProfiles) {
  const Json expected = Json::parse(R"([
    {"key":"all","count":27}, {"key":"v2_param","count":20}, {"key":"v3_pack","count":7},
    {"key":"and14","count":2}, {"key":"and13","count":0}, {"key":"and12","count":1}, {"key":"and7","count":2},
    {"key":"unused","count":18}, {"key":"recent7","count":3}])");
  EXPECT_EQ(ok("profile_bucket_stats"), expected);

  // With no rows left the version buckets vanish, but the fixed ones stay and report zero.
  exec("DELETE FROM real_profile");
  EXPECT_EQ(ok("profile_bucket_stats"), Json::parse(R"([{"key":"all","count":0}, {"key":"v2_param","count":0},
    {"key":"v3_pack","count":0}, {"key":"unused","count":0}, {"key":"recent7","count":0}])"));
}

TEST_F(ProfileListing, QueryArgumentIsReadStrictly) {
  // The array form: the eight values in order.
  EXPECT_EQ(ids(Json::array({"and7", nullptr, nullptr, true, nullptr, nullptr, nullptr, nullptr})),
            (V{"k01", "k02", "k03"}));
  // Wrong types are refused, not converted: 1.0 is no integer, and 9223372036854775808 is one more
  // than a signed 64-bit value can hold.
  const std::string prefix = "invalid args `query` for command `profile_list`: ";
  EXPECT_EQ(error("profile_list", {{"query", Json::array({"and7", nullptr})}}),
            prefix + "invalid length 2, expected struct ListQuery with 8 elements");
  EXPECT_EQ(error("profile_list", {{"query", {{"page", 1.0}}}}),
            prefix + "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(error("profile_list", {{"query", {{"page", 9223372036854775808ull}}}}),
            prefix + "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error("profile_list", {{"query", {{"sort", 3}}}}), prefix + "invalid type: integer `3`, expected a string");
  // Sent as raw text, because a Json object built in code holds a key only once and could not
  // carry the duplicate.
  EXPECT_EQ(call_text("profile_list", R"({"query":{"page":1,"page":2}})"),
            "error " + prefix + "duplicate field `page`");
}

TEST_F(ProfileListing, LockedOrMissingStateFails) {
  test::FakeApp bare;  // a library that did not open at start-up
  // The arguments are an empty object, yet the error reported concerns the state and not a
  // required argument.
  for (const char* command : {"profile_list", "profile_import", "profile_export", "profile_usage_append"}) {
    EXPECT_EQ(call_on(bare, command, "{}"), "error " + state_not_managed_text(command, "state")) << command;
  }
  EXPECT_EQ(call_on(bare, "profile_probe", R"({"paths":[]})"), "ok []");  // needs no library
  state_->store.mark_broken();
  for (const char* command : {"profile_list", "profile_bucket_stats", "profile_get_config"}) {
    EXPECT_EQ(error(command), "state is locked") << command;
  }
  EXPECT_EQ(error("profile_get", {{"id", "p01"}}), "state is locked");
}

TEST_F(ProfileListing, MovedRootAnswersTheSameList) {
  // The chosen root is kept as an application setting, so a settings database must be managed
  // before the root is moved. It is read back near the end of the test.
  auto main_db = sqlite::Connection::open(dir_ / "main.sqlite3");
  ASSERT_TRUE(main_db.ok());
  app_.states().manage(std::make_shared<AliasDb>(std::move(*main_db)));
  const Json before = ok("profile_list");
  EXPECT_EQ(ok("profile_get_config"), Json({{"storageRoot", root().string()}}));

  const fs::path moved = dir_ / "moved";
  // The blanks around the path are trimmed before it is used, reported and stored.
  EXPECT_EQ(ok("profile_set_storage_root", {{"root", "  " + moved.string() + " "}}),
            Json({{"storageRoot", moved.string()}}));
  EXPECT_EQ(ok("profile_get_config"), Json({{"storageRoot", moved.string()}}));
  EXPECT_EQ(ok("profile_list"), before);
  EXPECT_TRUE(fs::is_regular_file(moved / PROFILE_DB_FILE));
  // The list of allowed folders must hold the new root and nothing else.
  EXPECT_EQ(app_.allowed(), std::vector<fs::path>{moved});
  auto setting = read_app_setting(*app_.states().try_get<AliasDb>(), PROFILE_ROOT_SETTING);
  ASSERT_TRUE(setting.ok());
  EXPECT_EQ(setting->value_or(""), moved.string());
  // A root of blanks only is refused with its own message, unlike a root that was not sent at all,
  // which fails as an argument error.
  EXPECT_EQ(error("profile_set_storage_root", {{"root", "   "}}), "存储目录不能为空");
  EXPECT_EQ(error("profile_set_storage_root"),
            "invalid args `root` for command `profile_set_storage_root`: command profile_set_storage_root missing "
            "required key root");
}

}  // namespace
}  // namespace vornale
