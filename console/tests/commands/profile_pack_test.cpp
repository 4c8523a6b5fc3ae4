/*
 * Checks how device packs are inspected and how files are probed and imported into the library. A
 * Python script writes the sample packs once, and the tests share that folder through packs() and
 * pack(). The inspection tests call the reader and its text scanners directly, while the import
 * tests go through the commands and then compare rows, stored files and reply text. Digests are
 * compared with the sha256sum program, so the expected values do not come from the code under
 * test. The last test forks a second process and kills it in the middle of a copy.
 */
#include "profile_fixture.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/pack_reader.hpp"
#include "commands/real_profile/profile_import.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// The packs and files of make_profile_packs.py, written once for the whole suite.
const fs::path& packs() {
  // Both statics are set up on the first call. The folder has to be declared before the flag,
  // whose initialiser writes into it.
  static test::TempFolder folder;  // removed with its packs when the test program ends
  static const bool made = [] {
    const std::string cmd = std::string("/usr/bin/python3 '") + PACK_SCRIPT + "' '" + folder.path().string() + "'";
    // Any status other than zero throws. A static whose initialiser throws counts as not
    // initialised, so the next call runs the script again.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_profile_packs.py failed");
    return true;
  }();
  (void)made;
  return folder.path();
}

std::string pack(const char* name) { return (packs() / name).string(); }

// Debian's sha256sum, as a second opinion on the digests.
std::string sha256sum(const std::string& file) {
  // unique_ptr calls pclose only for a stream that was really opened. The path is put between
  // single quotes for the shell, so it must not contain one itself.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("sha256sum '" + file + "'").c_str(), "r"), ::pclose);
  // Room for the 64 hex digits and the terminating zero that fgets adds, so the read stops before
  // the file name that sha256sum prints after the digest.
  std::array<char, 65> out{};
  if (!p || !std::fgets(out.data(), out.size(), p.get())) return "";
  return std::string(out.data(), 64);
}

TEST(PackInspect, FindsVersionModelAndManifest) {
  struct Case {
    const char* file;
    std::optional<std::int64_t> version;
    std::optional<std::string> model;
  };
  // An empty version or model is a valid result: the pack was read and simply does not tell.
  // Refusals are errors and are tested separately.
  const Case cases[] = {
      {"cfg_wins.zip", 14, "M14"},    {"PACK.ZIP", 15, "M15"},   {"quoted.zip", 13, "X7"},
      {"colon.zip", 12, "X7"},        {"names13.zip", 13, {}},   {"prop13.zip", 13, {}},
      {"and7.zip", {}, {}},           {"and09.zip", 9, {}},      {"outer.zip", 12, "In12"},
      {"safe_up.zip", {}, {}},        {"n20000.zip", {}, {}},    {"budget15.zip", 13, {}},
      {"budget16.zip", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = inspect_pack(pack(c.file));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->android_ver, c.version);
    EXPECT_EQ(m->model, c.model);
  }
  auto quoted = inspect_pack(pack("quoted.zip"));
  EXPECT_TRUE(quoted->has_props);
  EXPECT_TRUE(quoted->has_fingerprint);
  auto top = inspect_pack(pack("top13.zip"));
  // The entry count covers all thirteen entries while the list of top-level names holds twelve,
  // from d01 to d12.
  EXPECT_EQ(top->entries, 13);
  EXPECT_EQ(top->top_level.size(), 12u);
  EXPECT_EQ(top->top_level.front(), "d01");
  EXPECT_EQ(top->top_level.back(), "d12");
  auto outer = inspect_pack(pack("outer.zip"));
  EXPECT_EQ(outer->entries, 3);  // the inner pack's
  EXPECT_EQ(outer->top_level, (std::vector<std::string>{"cfg.json", "system", "vendor"}));
  // The config text is 40 bytes long and the other two entries add 2 together, so the expected sum
  // is 42. As with the entry count, the sizes come from the inner pack.
  EXPECT_EQ(outer->unpacked_bytes, 2u + std::string(R"({"android_version": 12, "model": "In12"})").size());
  // This is the largest accepted number of entries; the next test shows 20001 being refused.
  EXPECT_EQ(inspect_pack(pack("n20000.zip"))->entries, 20000);
}

// Covers packs whose entry names could lead out of a folder, too many entries, encryption, and
// files that are no zip at all. The exact message matters because it is handed on to the user
// through probe and import results.
TEST(PackInspect, RefusesWhatItMustNotRead) {
  struct Case {
    const char* file;
    std::string error;
  };
  // The message for nul.zip holds a zero byte in the middle, so it is built with an explicit
  // length. A plain C string would end at that byte; sizeof counts the whole literal, and the 1
  // taken off is its terminator.
  const Case cases[] = {
      {"n20001.zip", "包内条目过多（20001),已拒绝"},
      {"evil.zip", "包内含不安全路径条目:../evil.txt,已拒绝"},
      {"evil_climb.zip", "包内含不安全路径条目:a/../../x,已拒绝"},
      {"evil_abs.zip", "包内含不安全路径条目:/x,已拒绝"},
      {"evil_back.zip", "包内含不安全路径条目:..\\x,已拒绝"},
      {"nul.zip", std::string("包内含不安全路径条目:nul\0name.txt,已拒绝", sizeof("包内含不安全路径条目:nul\0name.txt,已拒绝") - 1)},
      {"encrypted.zip", "No password provided"},
      {"not_zip.zip", "不是有效的 zip:Not a zip archive"},
      {"exact8m.txt", "不是有效的 zip:Not a zip archive"},
      {"missing.zip", "打开机型包失败:No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = inspect_pack(pack(c.file));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.error);
  }
  // A file without a single byte must give the same message as one with the wrong content.
  auto empty = packs() / "empty.zip";
  test::write_file(empty, "");
  EXPECT_EQ(inspect_pack(empty).error(), "不是有效的 zip:Not a zip archive");
}

TEST(PackInspect, TextScannersFollowTheirRules) {
  // Keys match in any case, with blanks around them and with "=" or ":" as separator. Of the two
  // values here, 10 is the one reported.
  EXPECT_EQ(scan_props_text("  RO.BUILD.VERSION.RELEASE = 8\nandroid_version: 10\n").version, 10);
  // Quotes are stripped from both ends, however many there are. If nothing is left, as in the next
  // check, there is no model.
  EXPECT_EQ(scan_props_text("ro.product.model = \"\"Q\"\" \n").model, "Q");
  EXPECT_FALSE(scan_props_text("ro.product.model=\"\"\n").model);
  // A version written as text is trimmed and parsed. A number of 100 or one with a fraction part
  // gives no version at all.
  EXPECT_EQ(read_cfg_json(R"({"android_version": " 11 ", "model": "  "})").version, 11);
  EXPECT_FALSE(read_cfg_json(R"({"android_version": 100})").version);
  EXPECT_FALSE(read_cfg_json(R"({"android_version": 12.0})").version);
  // The first name that yields a version decides, so "android10" wins over the path after it. With
  // that path alone, the "and1" part is passed over and "android-11" gives 11.
  EXPECT_EQ(version_from_entry_names({"android10", "x/and1/android-11/y"}), 10);
  EXPECT_EQ(version_from_entry_names({"and1/android-11/y"}), 11);
  EXPECT_FALSE(version_from_entry_names({"and123", "and7"}));
}

class ProfileImport : public test::ProfileLibraryTest {
 protected:
  // Sends a single decision and returns its result. A refused file does not make the command fail,
  // so callers have to look at "ok" and "message" in the result.
  Json import_one(Json decision) { return ok("profile_import", {{"decisions", Json::array({std::move(decision)})}})[0]; }
  Json get(const std::string& id) { return ok("profile_get", {{"id", id}}); }
};

TEST_F(ProfileImport, ProbeReportsEachPath) {
  // The replies keep the order of the paths, and the checks below go by that index.
  const Json probes = ok("profile_probe", {{"paths", {packs().string(), pack("missing"), pack("UPPER.JSON"),
                                                      pack(".hidden"), pack("PACK.ZIP"), pack("exact8m.txt"),
                                                      pack("over8m.txt"), pack("raw.bin"), pack("evil.zip")}}});
  ASSERT_EQ(probes.size(), 9u);
  // A folder is reported just like a path that does not exist.
  for (int i : {0, 1}) {
    EXPECT_EQ(probes[i]["exists"], false);
    EXPECT_EQ(probes[i]["sizeBytes"], 0);
    EXPECT_EQ(probes[i]["error"], "文件不存在或不可读");
  }
  EXPECT_EQ(probes[1]["fileName"], "missing");
  // The extension is reported in lower case even though the file is named UPPER.JSON. A name that
  // only starts with a dot has no extension.
  EXPECT_EQ(probes[2]["ext"], "json");
  EXPECT_EQ(probes[2]["text"], R"({"k": 1})");
  EXPECT_EQ(probes[2]["binary"], false);
  EXPECT_EQ(probes[3]["ext"], "");
  EXPECT_EQ(probes[4]["packAndroidVer"], 15);
  EXPECT_EQ(probes[4]["packModel"], "M15");
  EXPECT_EQ(probes[4]["manifest"], Json::parse(R"({"entries":1,"topLevel":["cfg.json"],"unpackedBytes":41,
    "hasProps":false,"hasFingerprint":false,"model":"M15","androidVer":15})"));
  EXPECT_TRUE(probes[4]["text"].is_null());
  // Text is returned up to exactly 8388608 bytes, which is 8 MiB. The next file is one byte
  // longer: it is flagged as binary and has no text, but its true size is still reported.
  EXPECT_EQ(probes[5]["text"].get<std::string>().size(), 8388608u);
  EXPECT_EQ(probes[6]["binary"], true);
  EXPECT_TRUE(probes[6]["text"].is_null());
  EXPECT_EQ(probes[6]["sizeBytes"], 8388609);
  EXPECT_EQ(probes[7]["binary"], true);
  // A refused pack fills the error of its own entry and leaves the manifest null and the version
  // 0, without failing the probe of the other paths.
  EXPECT_EQ(probes[8]["error"], "包内含不安全路径条目:../evil.txt,已拒绝");
  EXPECT_TRUE(probes[8]["manifest"].is_null());
  EXPECT_EQ(probes[8]["packAndroidVer"], 0);
}

// Probe entries, import results and pack manifests (replied and stored) keep their records' key order.
TEST_F(ProfileImport, RepliesKeepTheirKeyOrder) {
  // Written out as text, because the whole reply is compared character by character. The stored
  // column and the replies must both contain exactly this.
  const std::string manifest = R"({"entries":1,"topLevel":["cfg.json"],"unpackedBytes":41,"hasProps":false,)"
                               R"("hasFingerprint":false,"model":"M15","androidVer":15})";
  const std::string zip = pack("PACK.ZIP");
  const std::string json = pack("UPPER.JSON");
  EXPECT_EQ(call("profile_probe", {{"paths", {zip, json}}}),
            std::string("ok [") + R"({"path":)" + Json(zip).dump() + R"(,"fileName":"PACK.ZIP","ext":"zip","sizeBytes":)" +
                std::to_string(fs::file_size(zip)) +
                R"(,"exists":true,"text":null,"binary":false,"packAndroidVer":15,"packModel":"M15","manifest":)" +
                manifest + R"(,"error":null},)" + R"({"path":)" + Json(json).dump() +
                R"(,"fileName":"UPPER.JSON","ext":"json","sizeBytes":8,"exists":true,"text":"{\"k\": 1}",)"
                R"("binary":false,"packAndroidVer":0,"packModel":null,"manifest":null,"error":null}])");

  const std::string reply = call("profile_import", {{"decisions", {{{"path", zip}, {"kind", "v3_pack"}}}}});
  // Stops here on a failed import, since the code below cuts off the first three characters and
  // parses the rest.
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  // The id is generated, so it has to be taken from the reply before the expected text can be put
  // together.
  const std::string id = Json::parse(reply.substr(3))[0]["id"];
  EXPECT_EQ(reply, std::string("ok [") + R"({"path":)" + Json(zip).dump() + R"(,"ok":true,"id":")" + id +
                       R"(","name":"PACK","duplicate":false,"duplicateOf":null,"message":null}])");
  EXPECT_EQ(sql("SELECT pack_manifest FROM real_profile"), manifest);
  EXPECT_NE(call("profile_get", {{"id", id}}).find(R"("packManifest":)" + manifest + ","), std::string::npos);
}

// A stored pack's path is made of its Android version and the digest of its content. Importing the
// same content again is refused unless the decision allows duplicates.
TEST_F(ProfileImport, PacksAreStoredByVersionAndDigest) {
  const std::string digest = sha256sum(pack("cfg_wins.zip"));
  ASSERT_EQ(digest.size(), 64u);
  const Json first = import_one({{"path", pack("cfg_wins.zip")}, {"kind", "v3_pack"}});
  EXPECT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["name"], "cfg_wins");
  const std::string stored = "packs/v3/and14/" + digest + ".zip";
  EXPECT_EQ(test::read_file(root() / stored), test::read_file(pack("cfg_wins.zip")));
  const Json p = get(first["id"]);
  EXPECT_EQ(p["kind"], "v3_pack");
  EXPECT_EQ(p["storedPath"], stored);
  EXPECT_EQ(p["androidVer"], 14);
  EXPECT_EQ(p["model"], "M14");
  EXPECT_EQ(p["importExt"], "zip");
  EXPECT_EQ(p["source"], "imported");
  EXPECT_EQ(p["packSha256"], digest);
  EXPECT_EQ(p["fingerprint"], digest);
  EXPECT_EQ(p["packSize"], fs::file_size(pack("cfg_wins.zip")));
  EXPECT_EQ(p["packManifest"]["androidVer"], 14);
  EXPECT_TRUE(p["payloadFormat"].is_null());

  // For a pack, a duplicate is a failure: ok is false, the id is that of the existing profile, and
  // duplicateOf gives that profile's name.
  const Json again = import_one({{"path", pack("cfg_wins.zip")}, {"kind", "v3_pack"}, {"name", "other"}});
  EXPECT_EQ(again, Json({{"path", pack("cfg_wins.zip")}, {"ok", false}, {"id", first["id"]}, {"name", "other"},
                         {"duplicate", true}, {"duplicateOf", "cfg_wins"}, {"message", "该包已在库中"}}));
  // The array form needs all nine values. Here 13 is the chosen version, and the closing true
  // allows the duplicate.
  const Json forced = import_one(Json::array({pack("cfg_wins.zip"), "v3_pack", "v13", 13, "user", "picked", nullptr,
                                              nullptr, true}));
  EXPECT_EQ(forced["ok"], true);
  const Json f = get(forced["id"]);
  // The chosen version decides the folder, so the same content now lies under both and14 and
  // and13. The manifest keeps what was read from the pack, which is 14.
  EXPECT_EQ(f["storedPath"], "packs/v3/and13/" + digest + ".zip");
  EXPECT_EQ(f["androidVer"], 13);
  EXPECT_EQ(f["packManifest"]["androidVer"], 14);
  EXPECT_EQ(f["detectBasis"], "user");
  EXPECT_EQ(f["source"], "picked");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile"), "2");

  struct Refusal {
    const char* file;
    const char* message;
  };
  // A pack without a recognisable version needs one in the decision. The others are refused for
  // their size or for what inspection finds.
  for (const Refusal& r : {Refusal{"and7.zip", "需要先指定该包的安卓版本"}, Refusal{"big.zip", "包体积超过上限（500 MB)"},
                           Refusal{"evil.zip", "包内含不安全路径条目:../evil.txt,已拒绝"},
                           Refusal{"n20001.zip", "包内条目过多（20001),已拒绝"}}) {
    SCOPED_TRACE(r.file);
    const Json res = import_one({{"path", pack(r.file)}, {"kind", "v3_pack"}});
    EXPECT_EQ(res["ok"], false);
    EXPECT_EQ(res["message"], r.message);
  }
  // Still the two rows from before, so none of the refusals left one behind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile"), "2");
}

// Readable text is kept in the row without a stored file, while binary content goes to raws/v2
// under its digest. Unlike packs, a duplicate here counts as success and points to the existing
// profile.
TEST_F(ProfileImport, ParameterFilesAreStoredAsTextOrRaw) {
  const Json text = import_one({{"path", pack("params.txt")}, {"kind", "v2_param"}, {"androidVer", 9}});
  ASSERT_EQ(text["ok"], true) << text;
  Json p = get(text["id"]);
  EXPECT_EQ(p["payloadFormat"], "json");
  EXPECT_EQ(p["importExt"], "txt");
  EXPECT_EQ(p["brand"], "Acme");
  EXPECT_EQ(p["model"], "A1");
  // The decision said 9, but the stored profile has 13, so the given version does not prevail for
  // this file.
  EXPECT_EQ(p["androidVer"], 13);
  EXPECT_EQ(p["source"], "imported");
  EXPECT_TRUE(p["storedPath"].is_null());
  const Json dup = import_one({{"path", pack("params.txt")}, {"kind", "v2_param"}});
  EXPECT_EQ(dup["ok"], true);
  EXPECT_EQ(dup["duplicate"], true);
  EXPECT_EQ(dup["id"], text["id"]);
  EXPECT_TRUE(dup["message"].is_null());
  // Asking for raw changes only the payload format of a readable text; it still gets no file of
  // its own.
  const Json as_raw = import_one({{"path", pack("params.txt")}, {"kind", "v2_raw"}, {"allowDuplicate", true}});
  EXPECT_EQ(get(as_raw["id"])["payloadFormat"], "raw");
  EXPECT_TRUE(get(as_raw["id"])["storedPath"].is_null());

  const std::string digest = sha256sum(pack("raw.bin"));
  const Json raw = import_one({{"path", pack("raw.bin")}, {"kind", "v2_raw"}});
  ASSERT_EQ(raw["ok"], true) << raw;
  p = get(raw["id"]);
  EXPECT_EQ(p["storedPath"], "raws/v2/" + digest + ".bin");
  EXPECT_EQ(p["payloadFormat"], "raw");
  EXPECT_EQ(p["fingerprint"], digest);
  EXPECT_EQ(p["importExt"], "bin");
  EXPECT_EQ(p["packSize"], 1024);
  EXPECT_TRUE(p["packSha256"].is_null());
  // The duplicate is found although the kind differs this time, because the binary content is the
  // same. The name in the result is the requested one, and duplicateOf holds the stored one.
  const Json raw_again = import_one({{"path", pack("raw.bin")}, {"kind", "v2_param"}, {"name", "again"}});
  EXPECT_EQ(raw_again, Json({{"path", pack("raw.bin")}, {"ok", true}, {"id", raw["id"]}, {"name", "again"},
                             {"duplicate", true}, {"duplicateOf", "raw"}, {"message", "该原文包已在库中"}}));

  // White-space parameter text: the text file is stored as a raw file.
  const Json blank = import_one({{"path", pack("params.txt")}, {"kind", "v2_param"}, {"customJson", " \n "}});
  EXPECT_EQ(get(blank["id"])["storedPath"], "raws/v2/" + sha256sum(pack("params.txt")) + ".txt");

  // Results come back in the order of the decisions, and a failing one does not stop those after
  // it. A blank name falls back to the file name without its extension, and "/" has none, so it
  // gets a placeholder. A name that is not blank keeps its outer blanks.
  const Json results = ok("profile_import", {{"decisions", Json::array({
      {{"path", pack("raw.bin")}, {"kind", "skipped"}},
      {{"path", pack("raw.bin")}, {"kind", "v2_raw"}, {"name", "   "}},
      {{"path", "/"}, {"kind", "v2_param"}},
      {{"path", pack("nothing.json")}, {"kind", "v2_param"}, {"name", " kept "}},
  })}});
  EXPECT_EQ(results[0]["message"], "已跳过");
  EXPECT_EQ(results[1]["name"], "raw");
  EXPECT_EQ(results[2]["name"], "未命名");
  EXPECT_EQ(results[2]["message"], "文件不存在或不可读");
  EXPECT_EQ(results[3]["name"], " kept ");

  const std::string prefix = "invalid args `decisions` for command `profile_import`: ";
  EXPECT_EQ(error("profile_import", {{"decisions", Json::array({Json::array({pack("raw.bin"), "v2_raw"})})}}),
            prefix + "invalid length 2, expected struct ImportDecision with 9 elements");
  EXPECT_EQ(error("profile_import", {{"decisions", {{{"kind", "v2_raw"}}}}}), prefix + "missing field `path`");
  // Done last, because the library cannot be used afterwards. Even an empty list of decisions then
  // fails instead of giving an empty reply.
  state_->store.mark_broken();
  EXPECT_EQ(error("profile_import", {{"decisions", Json::array()}}), "state is locked");
}

// A copy cut short by a killed console never leaves a file under a digest name, and the next import of the same
// content stores it whole.
TEST_F(ProfileImport, KilledCopyLeavesNoTruncatedStoredFile) {
  // 128 blocks of 1 MiB, large enough that the copy can be caught while it is running. The first
  // byte of a block is its index, so the blocks differ from each other.
  const fs::path source = dir_ / "large.bin";
  {
    // The inner scope closes the stream, so the data is flushed before the digest is taken.
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 128; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string digest = sha256sum(source.string());
  const fs::path folder = root() / "raws/v2";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own store, because an SQLite connection must not be carried across a
    // fork. It leaves through _exit, which skips the destructors and exit handlers inherited from
    // the test program.
    auto store = profile_store_open(root());
    if (!store) ::_exit(2);
    ProfileLibraryState library(std::move(*store));
    ImportDecision d;
    d.path = source.string();
    d.kind = "v2_raw";
    (void)profile_import(library, {d});
    ::_exit(0);
  }
  // Polls for a file whose name starts with ".incoming-", the name a copy has while it is under
  // way. With 20000 rounds of 200 microseconds the pauses add up to about 4 seconds.
  bool copying = false;
  for (int i = 0; i < 20000 && !copying; ++i) {
    for (const auto& e : fs::directory_iterator(folder)) {
      std::error_code ec;
      if (e.path().filename().string().rfind(".incoming-", 0) == 0 && fs::file_size(e.path(), ec) > 0) copying = true;
    }
    if (!copying) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  // The child is reaped before anything is asserted, so no process is left behind on failure and
  // nothing writes to the folder during the checks below.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(copying) << "the copy was never seen under way";
  // A child that ended by itself proves nothing about an interrupted copy, so that run fails
  // instead of passing unnoticed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy finished before the kill";
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // A partial file may remain under its temporary name. Only files with a digest name must be
    // whole, and the first 64 characters of such a name are the digest.
    if (name.rfind(".incoming-", 0) == 0) continue;
    EXPECT_EQ(name.substr(0, 64), sha256sum(e.path().string())) << "stored under a wrong or partial name";
  }
  // The leftovers of the killed copy must not get in the way of a complete import of the same
  // content.
  const Json res = import_one({{"path", source.string()}, {"kind", "v2_raw"}});
  ASSERT_EQ(res["ok"], true) << res;
  EXPECT_EQ(sha256sum((folder / (digest + ".bin")).string()), digest);
}

}  // namespace
}  // namespace vornale
