// The updater's rules on their own: its settings in a real main database, version codes, addresses, the
// release service's records, progress messages, version order and minisign signatures.
#include "commands/updater/minisign_verify.hpp"
#include "commands/updater/release_records.hpp"
#include "commands/updater/semver_order.hpp"
#include "commands/updater/update_changelog.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/updater/update_progress.hpp"
#include "commands/updater/updater_settings.hpp"
#include "updater/updater_fixtures.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// Reads the raw stored text, past the defaults that updater_state_load applies, and gives nullopt
// when the row is missing. The lock is held until the function returns.
std::optional<std::string> stored(AliasDb& db, const char* key) {
  auto lock = db.db.lock();
  return updater_setting_get(**lock, key);
}

void store(AliasDb& db, const char* key, const std::string& value) { updater_setting_save(db, key, value); }

std::int64_t row_count(AliasDb& db) {
  auto lock = db.db.lock();
  // COUNT(*) yields one row even for an empty table, so the result of the step isn't needed to
  // tell whether there is a row.
  auto st = (*lock)->prepare("SELECT COUNT(*) FROM updater_setting");
  (void)st->step();
  return st->integer(0);
}

// The first load creates the install id and saves it, and later loads must return that same id.
TEST(UpdaterSettings, FreshDatabaseGetsOneStableInstallId) {
  test::ScratchDir dir;
  auto db = test::open_main_db(dir.path);
  const auto first = updater_state_load(*db);
  // The first 62 characters end just before the name of the next key, which keeps the random
  // install id out of the comparison.
  EXPECT_EQ(updater_settings_json(first).dump().substr(0, 62),
            R"({"channel":"stable","skippedVersion":null,"lastCheckAt":null,")");
  EXPECT_EQ(first.install_id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the version digit and index 19 the variant
  // digit, which is 8, 9, a or b.
  EXPECT_EQ(first.install_id[14], '4');
  EXPECT_NE(std::string("89ab").find(first.install_id[19]), std::string::npos);
  // Only the install id was written; the default channel and the null values are filled in on load
  // without getting rows.
  EXPECT_EQ(row_count(*db), 1);
  EXPECT_EQ(updater_state_load(*db).install_id, first.install_id);
  // An empty stored id counts as missing.
  store(*db, "installId", "");
  const auto replaced = updater_state_load(*db).install_id;
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_NE(replaced, first.install_id);
}

TEST(UpdaterSettings, LastCheckAtParsesStrictDecimals) {
  test::ScratchDir dir;
  auto db = test::open_main_db(dir.path);
  // The whole text has to be a signed 64-bit decimal. A trailing space or a lone sign gives no
  // value, and a number one past INT64_MAX is dropped, not clamped. The two INT64 limits
  // themselves still parse.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"abc", std::nullopt}, {"12 ", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"+17", 17},           {"-5", -5},            {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},        {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : cases) {
    store(*db, "lastCheckAt", text);
    EXPECT_EQ(updater_state_load(*db).last_check_at, want) << text;
  }
}

TEST(UpdaterSettings, ChannelAndSkippedVersionAreStoredTrimmed) {
  test::ScratchDir dir;
  auto db = test::open_main_db(dir.path);
  const std::pair<const char*, const char*> channels[] = {
      {" BETA ", "beta"}, {"Stable", "stable"}, {"", "stable"}, {"alpha", "stable"}, {"betas", "stable"}, {"\u3000beta", "beta"}};
  for (const auto& [given, want] : channels) {
    updater_set_channel(*db, given);
    EXPECT_EQ(stored(*db, "channel"), want) << given;
  }
  updater_set_skipped(*db, std::string("  1.2.3 "));
  EXPECT_EQ(stored(*db, "skippedVersion"), "1.2.3");
  EXPECT_EQ(updater_state_load(*db).skipped_version, "1.2.3");
  // Empty, blank and absent values all delete the row. Each round stores 9.9.9 first so that there
  // is something to delete.
  for (const auto& clear : {std::optional<std::string>(""), std::optional<std::string>("   "), std::optional<std::string>()}) {
    updater_set_skipped(*db, std::string("9.9.9"));
    updater_set_skipped(*db, clear);
    EXPECT_EQ(stored(*db, "skippedVersion"), std::nullopt);
  }
  updater_set_skipped(*db, std::nullopt);  // deleting a missing row is harmless
}

TEST(UpdaterSettings, SavingMovesUpdatedAt) {
  test::ScratchDir dir;
  auto db = test::open_main_db(dir.path);
  store(*db, "channel", "beta");
  {
    auto lock = db->db.lock();
    // A marker that can't be a real time makes the check independent of clock resolution: two
    // saves within the same tick could otherwise leave equal times. The inner scope releases the
    // lock before store runs again.
    ASSERT_TRUE((*lock)->exec("UPDATE updater_setting SET updated_at = 'old'"));
  }
  store(*db, "channel", "stable");
  auto lock = db->db.lock();
  auto st = (*lock)->prepare("SELECT updated_at FROM updater_setting WHERE key = 'channel'");
  ASSERT_TRUE(*st->step());
  EXPECT_NE(st->text(0), "old");
}

TEST(UpdateCheckRules, VersionCodesAddressesAndStatusTexts) {
  // The code is major * 1000000 + minor * 1000 + patch, so 2.10.5rc1 gives 2000000 + 10000 + 5.
  // Fewer than three parts give 0, a part without leading digits counts as 0, and a fourth part is
  // ignored.
  const std::pair<const char*, std::int64_t> codes[] = {
      {"0.1.7", 1007}, {"1.2", 0}, {"1.x.3", 1000003}, {"2.10.5rc1", 2010005}, {"1.2.3-beta.1", 1002003}, {"1.2.3.4", 1002003}};
  for (const auto& [v, code] : codes) EXPECT_EQ(version_code_of(v), code) << v;
  const std::pair<const char*, const char*> bases[] = {
      {"  https://a.example/backend///  ", "https://a.example/backend"}, {"   ", ""}, {"///", ""}, {"x", "x"}};
  for (const auto& [b, want] : bases) EXPECT_EQ(normalize_base_url(b), want) << b;
  EXPECT_EQ(updater_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(updater_status_text(599), "599 <unknown status code>");
}

TEST(UpdateCheckRules, CheckResponsesAndTheirFailures) {
  // Unknown fields such as "extra" are ignored, and a missing "force" reads as false.
  auto ok = parse_check_response(R"( {"hasUpdate":true,"latest":{"versionName":"0.1.8","fileSize":15000000},"extra":1} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->has_update);
  EXPECT_FALSE(ok->force);
  EXPECT_EQ(latest_version_json(*ok->latest).dump(),
            R"({"versionName":"0.1.8","versionCode":null,"releaseDate":null,"notes":null,"fileSize":15000000,"downloadUrl":null})");
  // Records may also come as arrays, matched by position: hasUpdate, force, latest, note. The
  // inner array starts with versionName and versionCode, and its missing tail is allowed.
  auto arrays = parse_check_response(R"([true,true,["0.1.8",1008],"a note"])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_TRUE(arrays->force);
  EXPECT_EQ(arrays->latest->version_code, 1008);
  EXPECT_EQ(arrays->note, "a note");
  // In order: empty text, no hasUpdate, latest without versionName, a fractional version code, a
  // string for a boolean, a fifth array element, a body that isn't JSON, and text after the
  // object.
  for (const char* bad : {"", R"({"force":true})", R"({"hasUpdate":true,"latest":{"notes":"x"}})",
                          R"({"hasUpdate":true,"latest":{"versionName":"1","versionCode":12.5}})", R"({"hasUpdate":"yes"})",
                          R"([true,false,null,null,1])", "<html></html>", R"({"hasUpdate":true} x)"}) {
    EXPECT_FALSE(parse_check_response(bad)) << bad;
  }
}

TEST(UpdateCheckRules, ChangelogAddressesAndRecords) {
  const std::string running = "linux";
  // Absent options fall back to the running platform, the stable channel and 20 entries. The cases
  // below show that blank texts count as absent and that the limit is held between 1 and 50: 80
  // becomes 50, while 0 and -3 become 1.
  EXPECT_EQ(changelog_url({"https://h/backend/", {}, {}, {}}, running),
            "https://h/backend/vornale/app/update/changelog?platform=linux&channel=stable&limit=20");
  EXPECT_EQ(changelog_url({"https://h", std::string(" windows "), std::string(" beta"), 80}, running),
            "https://h/vornale/app/update/changelog?platform=windows&channel=beta&limit=50");
  EXPECT_TRUE(changelog_url({"https://h", std::string(" "), std::string(""), 0}, running).ends_with("platform=linux&channel=stable&limit=1"));
  EXPECT_TRUE(changelog_url({"https://h", {}, {}, -3}, running).ends_with("limit=1"));
  // A blank base address gives an empty URL, not a relative path.
  EXPECT_EQ(changelog_url({"   ", {}, {}, {}}, running), "");

  auto items = parse_changelog(R"([{"versionName":"0.1.8","notes":"n","other":1},["0.1.7",1007,"2026-01-01"]])");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(changelog_item_json((*items)[0]).dump(), R"({"versionName":"0.1.8","versionCode":null,"releaseDate":null,"notes":"n"})");
  EXPECT_EQ(changelog_item_json((*items)[1]).dump(), R"({"versionName":"0.1.7","versionCode":1007,"releaseDate":"2026-01-01","notes":null})");
  EXPECT_TRUE(parse_changelog("[]"));
  auto object = parse_changelog(R"({"items":[]})");
  ASSERT_FALSE(object);
  // The exact wording is compared, so rewording the parser's message breaks this test.
  EXPECT_EQ(object.error(), "invalid type: map, expected a sequence");
  EXPECT_FALSE(parse_changelog(R"([{"versionCode":1.5}])"));
}

TEST(UpdateProgressMessages, PercentFollowsTheAnnouncedLength) {
  // One object serves one download, because add takes the size of the new chunk and keeps the
  // running sum: 400, then 800, then 1000 of 1000.
  DownloadProgress p;
  EXPECT_EQ(p.add(400, 1000).dump(), R"({"downloaded":400,"total":1000,"percent":40.0})");
  EXPECT_EQ(p.add(400, 1000).dump(), R"({"downloaded":800,"total":1000,"percent":80.0})");
  EXPECT_EQ(p.add(200, 1000).dump(), R"({"downloaded":1000,"total":1000,"percent":100.0})");
  DownloadProgress unknown;
  EXPECT_EQ(unknown.add(5, std::nullopt).dump(), R"({"downloaded":5,"total":null,"percent":null})");
  // A total of 0 gives a null percent like an unknown total, which avoids dividing by zero, while
  // the sum still grows from 5 to 10.
  EXPECT_EQ(unknown.add(5, 0).dump(), R"({"downloaded":10,"total":0,"percent":null})");
}

TEST(SemverOrder, PrecedenceRules) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  };
  // Numeric identifiers compare as numbers, so beta.11 is above beta.2, and they rank below words.
  // A pre-release is below its release, build data doesn't count, and a leading v is accepted.
  // nullopt means that one side isn't a full version: 1.2 lacks a part and 01.2.3 has a leading
  // zero.
  const Case cases[] = {{"0.1.8", "0.1.7", 1},      {"0.1.7", "0.1.7", 0},          {"0.1.10", "0.1.9", 1},
                        {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
                        {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0-beta.11", "1.0.0-beta.2", 1}, {"1.0.0+build", "1.0.0", 0},
                        {"v1.2.3", "1.2.3", 0},     {"1.2", "1.2.0", std::nullopt}, {"01.2.3", "1.2.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(semver_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Each test gets its own folder, key pair and 100000-byte file. The signatures come from the real
// minisign program and are checked by the updater's own code, so the two must agree on the format.
// A skip in SetUp also keeps the test body from running.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    test::minisign_keygen(dir.path);
    file = dir.path / "package.zip";
    test::write_file(file, std::string(100000, 'p'));
  }
  MinisignKey key() {
    // The base64 wraps the whole text of key.pub, comment line included, not just the key line.
    auto k = parse_minisign_pubkey_base64(test::b64(test::read_file(dir.path / "key.pub")));
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  // Signs the file afresh in the requested form, then parses and checks that signature. A parse
  // failure is handed back as the result, so the caller sees one error for either step.
  Result<void> verify(bool legacy) {
    test::minisign_sign(dir.path / "key.sec", file, legacy);
    auto sig = parse_minisign_signature(test::read_file(file.string() + ".minisig"));
    if (!sig) return sig.failure();
    return minisign_verify_file(file, *sig, key());
  }
  test::ScratchDir dir;
  fs::path file;
};

TEST_F(MinisignTest, SignaturesOfMinisignVerifyBothForms) {
  EXPECT_TRUE(verify(false));
  EXPECT_TRUE(verify(true));
}

// One good signature is kept, and then one thing at a time is changed: the file, the key id, the
// trusted comment and the key.
TEST_F(MinisignTest, OtherBytesOtherKeysAndBrokenTextsFail) {
  test::minisign_sign(dir.path / "key.sec", file);
  const std::string sig_text = test::read_file(file.string() + ".minisig");
  auto sig = parse_minisign_signature(sig_text);
  ASSERT_TRUE(sig);
  // The length stays the same, so only the content can cause the failure.
  test::write_file(file, std::string(100000, 'q'));
  EXPECT_EQ(minisign_verify_file(file, *sig, key()).error(), "signature verification failed");
  test::write_file(file, std::string(100000, 'p'));
  // With the old bytes back the signature passes again, which ties the failures below to their own
  // change.
  ASSERT_TRUE(minisign_verify_file(file, *sig, key()));

  auto other_id = *sig;
  other_id.key_id[0] ^= 1;
  EXPECT_FALSE(minisign_verify_file(file, other_id, key()));
  auto other_comment = *sig;
  // The trusted comment has a signature of its own in minisign, so the file's bytes still match
  // and the error names the comment.
  other_comment.trusted_comment += "x";
  EXPECT_EQ(minisign_verify_file(file, other_comment, key()).error(), "signature verification failed (trusted comment)");

  test::ScratchDir other;
  test::minisign_keygen(other.path);
  auto stranger = parse_minisign_pubkey_text(test::read_file(other.path / "key.pub"));
  ASSERT_TRUE(stranger);
  // With equal ids the id comparison can't be what rejects this key; the signature check itself
  // has to fail.
  stranger->key_id = key().key_id;  // the same id, another key
  EXPECT_FALSE(minisign_verify_file(file, *sig, *stranger));

  for (const char* bad : {"", "one line\n", "c\nnot base64!\ntrusted comment: x\nAAAA\n"}) {
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  }
  for (const char* bad : {"", "not base64", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKQUFBQQo="}) {
    EXPECT_FALSE(parse_minisign_pubkey_base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace vornale
