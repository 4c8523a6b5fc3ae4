/*
 * Checks what happens to profiles after they exist: editing, deletion, the usage log and export.
 * The fixture's helpers create profiles and log uses through the commands, and direct SQL then
 * sets up states the commands would not produce, such as foreign stored paths or wrong counters.
 * Two tests hold the store lock so that usage records pile up, and count the commits once it is
 * released. They rely on the shared queue in the library state, which has its own mutex. File
 * checks cover both the library's folders and files next to it that must stay untouched.
 */
#include "profile_fixture.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/profile_usage.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace vornale {
namespace {

namespace fs = std::filesystem;

class ProfileEdits : public test::ProfileLibraryTest {
 protected:
  // Duplicates are allowed so that a test can create profiles with equal content. The extra
  // members are merged last and therefore override the defaults. Returns the new id.
  std::string create(const std::string& name, const std::string& custom, Json extra = Json::object()) {
    Json input = {{"name", name}, {"customJson", custom}, {"allowDuplicate", true}};
    input.update(extra);
    return ok("profile_upsert_v2", {{"input", input}})["id"];
  }
  Json get(const std::string& id) { return ok("profile_get", {{"id", id}}); }
  // Logs one use and returns the command's answer, which is the profile's count of successful uses
  // after this record.
  Json append(const std::string& id, bool success, Json extra = Json::object()) {
    Json input = {{"profileId", id}, {"device", "box-1"}, {"ok", success}};
    input.update(extra);
    return ok("profile_usage_append", {{"input", input}});
  }
  // The bytes are the same on each call, so profiles made from this file share one digest and with
  // it one stored file.
  std::string shared_raw() {
    const fs::path raw = dir_ / "shared.bin";
    test::write_file(raw, "shared bytes");
    return raw.string();
  }
};

TEST_F(ProfileEdits, UpdateMetaChangesOnlyWhatIsGiven) {
  const std::string id = create("n", "{}", {{"tags", {"a"}}, {"note", "keep"}});
  append(id, true);
  // A marker no real timestamp can equal, so any change of updated_at shows up.
  exec("UPDATE real_profile SET updated_at = 'then'");
  EXPECT_TRUE(ok("profile_update_meta", {{"input", {{"id", id}, {"enabled", false}}}}).is_null());
  Json p = get(id);
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["name"], "n");
  EXPECT_EQ(p["tags"], Json({"a"}));
  EXPECT_EQ(p["note"], "keep");
  // The use count and the usage row must survive an edit of the other fields.
  EXPECT_EQ(p["useCount"], 1);
  EXPECT_NE(p["updatedAt"], "then");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile_usage"), "1");

  exec("UPDATE real_profile SET updated_at = 'then'");
  // In the array form null means "leave as it is". Nothing else changes, yet updated_at is still
  // renewed.
  ok("profile_update_meta", {{"input", Json::array({id, nullptr, nullptr, nullptr, nullptr})}});
  p = get(id);
  EXPECT_NE(p["updatedAt"], "then");
  EXPECT_EQ(p["enabled"], false);
  // Values are stored as given: an empty name is accepted and a repeated tag is kept twice.
  ok("profile_update_meta", {{"input", {{"id", id}, {"name", ""}, {"tags", {"x", "x"}}, {"note", "n2"}, {"enabled", true}}}});
  EXPECT_EQ(sql("SELECT name || '|' || tags || '|' || note || '|' || enabled FROM real_profile"), R"(|["x","x"]|n2|1)");
  // An empty list clears the tags, unlike null, which keeps them.
  ok("profile_update_meta", {{"input", {{"id", id}, {"tags", Json::array()}}}});
  EXPECT_EQ(sql("SELECT tags FROM real_profile"), "[]");
  // Editing an unknown id is silently accepted and answers null.
  EXPECT_TRUE(ok("profile_update_meta", {{"input", {{"id", "nobody"}, {"name", "x"}}}}).is_null());
  EXPECT_EQ(error("profile_update_meta", {{"input", {{"name", "x"}}}}),
            "invalid args `input` for command `profile_update_meta`: missing field `id`");
  EXPECT_EQ(error("profile_update_meta", {{"input", {{"id", "x"}, {"enabled", 1}}}}),
            "invalid args `input` for command `profile_update_meta`: invalid type: integer `1`, expected a boolean");
}

// A stored file belongs to all the profiles that name it, so a delete may remove it only when no
// other row refers to it. Uses go with their own profile.
TEST_F(ProfileEdits, DeleteKeepsASharedFileUntilItsLastProfile) {
  const std::string raw = shared_raw();
  const Json raw_input = {{"payloadFormat", "raw"}, {"rawPath", raw}};
  const std::string a = create("a", "1", raw_input);
  const std::string b = create("b", "2", raw_input);
  const fs::path stored = root() / get(a)["storedPath"].get<std::string>();
  // The rest of the test means something only if both profiles really share one file.
  ASSERT_EQ(get(b)["storedPath"], get(a)["storedPath"]);
  append(a, true);
  append(a, false);
  append(b, true);

  EXPECT_TRUE(ok("profile_delete", {{"id", a}}).is_null());
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_TRUE(get(a).is_null());
  // The two uses of the first profile are gone, and the one left belongs to the second.
  EXPECT_EQ(sql("SELECT group_concat(profile_id) FROM real_profile_usage"), b);
  EXPECT_TRUE(ok("profile_delete", {{"id", b}}).is_null());
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile_usage"), "0");

  // A stored file already gone, and an id without a profile, are no errors.
  const std::string c = create("c", "3", raw_input);
  fs::remove(root() / get(c)["storedPath"].get<std::string>());
  EXPECT_TRUE(ok("profile_delete", {{"id", c}}).is_null());
  EXPECT_TRUE(ok("profile_delete", {{"id", "nobody"}}).is_null());
}

TEST_F(ProfileEdits, FailedRowDeletionKeepsTheFileAndTheRows) {
  const std::string a = create("a", "1", {{"payloadFormat", "raw"}, {"rawPath", shared_raw()}});
  const fs::path stored = root() / get(a)["storedPath"].get<std::string>();
  append(a, true);
  // The trigger makes the deletion of the profile row fail, which is the point where a wrong order
  // of steps would show: a file removed before the rows would be lost while its profile lives on.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON real_profile BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The message raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(error("profile_delete", {{"id", a}}), "refused");
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile_usage"), "1");  // rolled back with the profile row
  EXPECT_FALSE(get(a).is_null());
}

// A database from elsewhere (a moved or restored root) may name any path: only files below the root are ever
// removed or exported; anything else loses its row on delete and is skipped by export like a missing file.
TEST_F(ProfileEdits, StoredPathsOutsideTheLibraryAreNeverTouched) {
  const fs::path outside = dir_ / "outside.txt";
  test::write_file(outside, "keep me");
  // The third path goes two folders down and three up, so it ends one level above the root, in the
  // same place as "../outside.txt". The fourth stays inside but names a folder; a plain remove
  // also deletes an empty folder, so this has to be ruled out as well.
  const struct {
    const char* name;
    std::string stored_path;
  } cases[] = {
      {"absolute", outside.string()},
      {"climbing", "../outside.txt"},
      {"climbing from inside", "raws/v2/../../../outside.txt"},
      {"a folder of the library", "raws/v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create(c.name, "{}");
    // The path is planted with SQL, since it stands for a row that these commands did not write.
    exec("UPDATE real_profile SET stored_path = '" + c.stored_path + "' WHERE id = '" + id + "'");
    // Export has to be tried before the delete, because the row is gone afterwards.
    EXPECT_EQ(ok("profile_export", {{"ids", {id}}}), Json::array());
    EXPECT_TRUE(ok("profile_delete", {{"id", id}}).is_null());
    EXPECT_TRUE(get(id).is_null());
    EXPECT_EQ(test::read_file(outside), "keep me");
    EXPECT_TRUE(fs::is_directory(root() / "raws/v2"));
    EXPECT_TRUE(fs::is_empty(root() / "exports"));
  }
}

// A folder inside the library may be a link to elsewhere (a library folder brought in by a storage-root move can
// hold one): a stored path through a link, or naming one, is a path from elsewhere as well.
TEST_F(ProfileEdits, StoredPathsThroughLinksNeverReachOutside) {
  const fs::path outside = dir_ / "outside";
  test::write_file(outside / "sub.bin", "keep me");
  test::write_file(outside / "v3/and13/f.zip", "keep me");
  test::write_file(outside / "linked.bin", "keep me");
  // Three places for a link: a folder inside the path, the top folder of the path, and the file
  // itself. None of the stored paths contains "..", so checking the text alone would let them
  // through.
  fs::create_directory_symlink(outside, root() / "raws/lnk");
  fs::remove_all(root() / "packs");
  fs::create_directory_symlink(outside, root() / "packs");
  fs::create_symlink(outside / "linked.bin", root() / "raws/v2/f.bin");
  const struct {
    const char* name;
    const char* stored_path;
    const char* reached;  // the outside file the path leads to, below `outside`
  } cases[] = {
      {"a linked sub-folder", "raws/lnk/sub.bin", "sub.bin"},
      {"packs itself a link", "packs/v3/and13/f.zip", "v3/and13/f.zip"},
      {"the file itself a link", "raws/v2/f.bin", "linked.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create(c.name, "{}");
    exec("UPDATE real_profile SET stored_path = '" + std::string(c.stored_path) + "' WHERE id = '" + id + "'");
    EXPECT_EQ(ok("profile_export", {{"ids", {id}}}), Json::array());
    EXPECT_TRUE(fs::is_empty(root() / "exports"));
    EXPECT_TRUE(ok("profile_delete", {{"id", id}}).is_null());
    EXPECT_TRUE(get(id).is_null());
    EXPECT_EQ(test::read_file(outside / c.reached), "keep me");
  }
  // The link itself must also survive the delete, not just the file it points to.
  EXPECT_TRUE(fs::is_symlink(root() / "raws/v2/f.bin"));

  // Real folders, with "." and ".." that stay below the root, still reach the library's own file.
  test::write_file(root() / "raws/v2/own.bin", "own");
  // The counterpart to the refusals: this path resolves to raws/v2/own.bin, so export copies it
  // and delete removes it. The check must follow where a path leads and not reject dots as such.
  const std::string own = create("own", "{}");
  exec("UPDATE real_profile SET stored_path = 'raws/./v2/../v2/own.bin' WHERE id = '" + own + "'");
  EXPECT_EQ(ok("profile_export", {{"ids", {own}}}), Json({(root() / "exports" / "own.bin").string()}));
  EXPECT_EQ(test::read_file(root() / "exports" / "own.bin"), "own");
  EXPECT_TRUE(ok("profile_delete", {{"id", own}}).is_null());
  EXPECT_FALSE(fs::exists(root() / "raws/v2/own.bin"));
}

// A failed use is logged but neither counted nor taken as the last use. The list starts with the
// newest record, and recounting works out the counters again from the log.
TEST_F(ProfileEdits, UsageIsLoggedListedAndRecounted) {
  const std::string id = create("u", "{}");
  // The record is stored, but the count stays at 0.
  EXPECT_EQ(append(id, false, {{"message", "boom"}}), 0);
  EXPECT_TRUE(get(id)["lastUsedAt"].is_null());
  EXPECT_EQ(append(id, true, {{"hostIp", "10.0.0.2"}, {"apiPort", "9082"}}), 1);
  EXPECT_EQ(ok("profile_usage_append", {{"input", Json::array({id, "box-2", nullptr, nullptr, true, "fine"})}}), 2);
  const Json uses = ok("profile_usage_list", {{"profileId", id}});
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_EQ(uses[0]["device"], "box-2");  // same second: the later-recorded first
  EXPECT_EQ(uses[0]["message"], "fine");
  EXPECT_EQ(uses[1]["hostIp"], "10.0.0.2");
  EXPECT_EQ(uses[1]["apiPort"], "9082");
  EXPECT_EQ(uses[2]["ok"], false);
  EXPECT_EQ(uses[2]["profileId"], id);
  EXPECT_TRUE(uses[2]["hostIp"].is_null());
  EXPECT_EQ(get(id)["lastUsedAt"], uses[0]["usedAt"]);
  // A use of an unknown profile is still logged and answers 0.
  EXPECT_EQ(append("ghost", true), 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile_usage WHERE profile_id = 'ghost'"), "1");

  // Adds 250 successful uses, numbered 0 to 249, with dates in 2001 so that they sort behind the
  // three real ones. The profile then has 253 records.
  exec("WITH RECURSIVE s(value) AS (SELECT 0 UNION ALL SELECT value + 1 FROM s WHERE value < 249) "
       "INSERT INTO real_profile_usage (id, profile_id, device, ok, used_at) SELECT 'old' || value, '" + id +
       "', 'd', 1, '2001-01-01 00:' || printf('%03d', value) FROM s");
  // Without a limit the list stops at 200. A limit of 0 gives nothing, and a negative one lifts
  // the limit, so all 253 come back.
  EXPECT_EQ(ok("profile_usage_list", {{"profileId", id}}).size(), 200u);
  EXPECT_EQ(ok("profile_usage_list", {{"profileId", id}, {"limit", 0}}), Json::array());
  EXPECT_EQ(ok("profile_usage_list", {{"profileId", id}, {"limit", -1}}).size(), 253u);
  EXPECT_EQ(ok("profile_usage_list", {{"profileId", id}, {"limit", 2}}).size(), 2u);
  EXPECT_EQ(error("profile_usage_list", {{"profileId", id}, {"limit", 2.5}}),
            "invalid args `limit` for command `profile_usage_list`: invalid type: floating point `2.5`, expected i64");

  const std::string failed_only = create("f", "[]");
  append(failed_only, false);
  // Plants a wrong counter and a marker as last use. The recount below puts the counter right and
  // leaves the marker alone, so it touches only the count.
  exec("UPDATE real_profile SET use_count = 99, last_used_at = 'kept' WHERE id = '" + failed_only + "'");
  // The answer is the number of profiles recounted, not the number of uses: 0 for an unknown id, 1
  // for a single profile and 2 for all of them.
  EXPECT_EQ(ok("profile_recount", {{"profileId", "nobody"}}), 0);
  EXPECT_EQ(ok("profile_recount", {{"profileId", failed_only}}), 1);
  EXPECT_EQ(get(failed_only)["useCount"], 0);
  EXPECT_EQ(get(failed_only)["lastUsedAt"], "kept");
  EXPECT_EQ(ok("profile_recount"), 2);
  // The 250 inserted uses and the two successful ones logged above; the failed one does not count.
  EXPECT_EQ(get(id)["useCount"], 252);
  EXPECT_EQ(ok("profile_recount", {{"profileId", nullptr}}), 2);

  const std::string prefix = "invalid args `input` for command `profile_usage_append`: ";
  EXPECT_EQ(error("profile_usage_append", {{"input", Json::array({id, "d", nullptr, nullptr, true})}}),
            prefix + "invalid length 5, expected struct UsageInput with 6 elements");
  EXPECT_EQ(error("profile_usage_append", {{"input", Json::array({id, "d", nullptr, nullptr, true, nullptr, 1})}}),
            prefix + "invalid length 7, expected struct UsageInput with 6 elements");
  EXPECT_EQ(error("profile_usage_append", {{"input", {{"profileId", id}, {"device", "d"}, {"ok", true}, {"apiPort", 80}}}}),
            prefix + "invalid type: integer `80`, expected a string");
}

TEST_F(ProfileEdits, UsageRecordsKeepTheirKeyOrder) {
  const std::string id = create("u", "{}");
  append(id, true, {{"hostIp", "10.0.0.2"}, {"message", "done"}});
  // Sets a fixed time, because the whole reply is compared as text.
  exec("UPDATE real_profile_usage SET used_at = '2026-01-02 03:04:05'");
  const std::string use = sql("SELECT id FROM real_profile_usage");
  EXPECT_EQ(call("profile_usage_list", {{"profileId", id}}),
            R"(ok [{"id":")" + use + R"(","profileId":")" + id +
                R"(","device":"box-1","hostIp":"10.0.0.2","apiPort":null,"ok":true,"message":"done",)"
                R"("usedAt":"2026-01-02 03:04:05"}])");
}

// Records that queue up while the library is busy go into one commit, and one refused record fails alone.
TEST_F(ProfileEdits, QueuedUsageRecordsShareOneCommit) {
  const std::string id = create("q", "{}");
  // A temporary trigger exists only on the connection that made it. It refuses the one record with
  // device "bad", so a failure occurs in the middle of a shared batch.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON real_profile_usage WHEN NEW.device = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  int commits = 0;
  constexpr int N = 8;
  std::vector<UsageInput> inputs;
  for (int i = 0; i < N; ++i) {
    inputs.push_back({id, i == 3 ? "bad" : "d" + std::to_string(i), std::nullopt, std::nullopt, true, std::nullopt});
  }
  std::vector<Result<Json>> replies(N, Result<Json>(Json()));
  std::vector<std::thread> threads;
  {
    // While this lock is held no record can be written, so the calls have to wait in the queue
    // together.
    auto lock = state_->store.lock();
    // SQLite calls this before each commit. Returning 0 lets the commit go on; any other value
    // would turn it into a rollback.
    auto count_commit = [](void* n) {
      ++*static_cast<int*>(n);
      return 0;
    };
    sqlite3_commit_hook((*lock)->db.handle(), count_commit, &commits);
    // Each thread writes only to its own slot of replies. The index is captured by value because
    // the loop variable moves on.
    for (int i = 0; i < N; ++i) threads.emplace_back([&, i] { replies[i] = profile_usage_append(state_, inputs[i]); });
    // Waits until all eight records are queued. The queue is shared with the calling threads, so
    // its size is read under its own mutex.
    for (;;) {
      std::lock_guard g(state_->usage_mutex);
      if (state_->usage_pending.size() == N) break;
    }
  }
  // Joined only after the inner scope has released the store lock; joining while holding it would
  // never end, since the calls wait for that lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(commits, 1);
  // Seven records succeed and get the counts 1 to 7. Which thread gets which count depends on the
  // order of arrival, so they are compared as a set.
  std::set<std::int64_t> counts;
  for (int i = 0; i < N; ++i) {
    if (i == 3) {
      ASSERT_FALSE(replies[i].ok());
      EXPECT_NE(replies[i].error().find("refused here"), std::string::npos) << replies[i].error();
    } else {
      ASSERT_TRUE(replies[i].ok()) << replies[i].error();
      counts.insert(replies[i].value().get<std::int64_t>());
    }
  }
  EXPECT_EQ(counts, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM real_profile_usage WHERE profile_id = '" + id + "' AND device <> 'bad'"), "7");
  EXPECT_EQ(get(id)["useCount"], 7);
  {
    // The hook points to a local variable and would also count the next append, so it is taken off
    // first.
    auto lock = state_->store.lock();
    sqlite3_commit_hook((*lock)->db.handle(), nullptr, nullptr);
  }
  // The queue still works after a batch with a refused record: the eighth success is counted
  // normally.
  EXPECT_EQ(append(id, true), 8);
}

// A batch's records arrive all at once through the page's calls, more of them than there are workers: none
// holds a worker while it waits, so all of them queue behind the busy library and share its next commit.
TEST_F(ProfileEdits, ABurstOfCallsLargerThanTheWorkerPoolSharesOneCommit) {
  const std::string id = create("burst", "{}");
  constexpr int N = 200;
  int commits = 0;
  std::vector<std::future<std::string>> answers;
  {
    // Held until the whole burst is queued, as in the test before, but here the calls go through
    // the dispatcher instead of threads of the test's own.
    auto lock = state_->store.lock();
    sqlite3_commit_hook((*lock)->db.handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
    for (int i = 0; i < N; ++i) {
      auto recorder = std::make_shared<test::WaitingRecorder>();
      // The future is taken before the recorder is handed to the call, and the answer is collected
      // through it later.
      answers.push_back(recorder->answer());
      Invoke invoke;
      invoke.command = "profile_usage_append";
      invoke.body = Json({{"input", {{"profileId", id}, {"device", "d" + std::to_string(i)}, {"ok", true}}}}).dump();
      invoke.window_label = "main";
      invoke.responder = recorder;
      invoke.app = &app_;
      ASSERT_TRUE(dispatcher_.dispatch(std::move(invoke)));
    }
    // Every call is queued before the library is free again (with a worker per waiting call, no more than the
    // pool's size ever would be).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        // The mutex is given up before the pause, or the calls still arriving could not enter the
        // queue.
        std::lock_guard g(state_->usage_mutex);
        if (state_->usage_pending.size() == N) break;
      }
      // On a timeout the test returns from here, and leaving the scope releases the store lock.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the calls did not all queue";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::set<std::string> counts;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The answers are collected as text. If two calls had been given the same count, the set would
    // end up smaller than N.
    counts.insert(a.get());
  }
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(N));
  // The set is sorted as text, where "ok 1" comes before "ok 10" and "ok 100", so the first
  // element must be the first count.
  EXPECT_EQ(*counts.begin(), "ok 1");
  EXPECT_EQ(get(id)["useCount"], N);
  {
    auto lock = state_->store.lock();
    sqlite3_commit_hook((*lock)->db.handle(), nullptr, nullptr);
  }
}

// Files are named after the profile, with characters such as "/" and ":" replaced by "_". Rows
// with a stored file are exported from it under its extension, the others as a .json file with
// their parameter text.
TEST_F(ProfileEdits, ExportWritesOneFilePerProfile) {
  const std::string text = "{\n \"k\": 1 }";
  const std::string slashed = create("a/b:c", text);
  const std::string empty = create("empty", "{}");
  // A profile with neither text nor a stored file is still exported, as an empty file.
  exec("UPDATE real_profile SET custom_json = NULL WHERE id = '" + empty + "'");
  const fs::path pack_src = dir_ / "p.zip";
  test::write_file(pack_src, std::string("PK\x03\x04 not really a zip \x00\xff", 27));
  const std::string pack = create("pack", "p", {{"payloadFormat", "raw"}, {"rawPath", pack_src.string()}});
  const fs::path bare_src = dir_ / "bare";
  test::write_file(bare_src, "bare");
  const std::string bare = create("bare", "b", {{"payloadFormat", "raw"}, {"rawPath", bare_src.string()}});
  // A source without an extension is stored with ".dat". Row and file are renamed together here,
  // so that the stored name has no extension at all and export has to fall back to ".bin".
  exec("UPDATE real_profile SET stored_path = 'raws/v2/" + sha256_hex("bare") + "' WHERE id = '" + bare + "'");
  fs::rename(root() / ("raws/v2/" + sha256_hex("bare") + ".dat"), root() / ("raws/v2/" + sha256_hex("bare")));
  const std::string twin = create("a/b:c", "{\"other\":true}");

  const fs::path exports = root() / "exports";
  // The answer follows the order of the ids and skips the unknown one. The second profile called
  // "a/b:c" gets " (1)", because the first has taken the name. An id given twice is listed twice
  // with the same path and gets no new number.
  const Json written = ok("profile_export", {{"ids", {slashed, "nobody", empty, pack, bare, twin, slashed}}});
  EXPECT_EQ(written, Json({(exports / "a_b_c.json").string(), (exports / "empty.json").string(),
                           (exports / "pack.zip").string(), (exports / "bare.bin").string(),
                           (exports / "a_b_c (1).json").string(), (exports / "a_b_c.json").string()}));
  EXPECT_EQ(test::read_file(exports / "a_b_c.json"), text);
  EXPECT_EQ(test::read_file(exports / "a_b_c (1).json"), "{\"other\":true}");
  EXPECT_EQ(test::read_file(exports / "empty.json"), "");
  EXPECT_EQ(test::read_file(exports / "pack.zip"), test::read_file(pack_src));
  EXPECT_EQ(test::read_file(exports / "bare.bin"), "bare");
  struct stat st {};
  ASSERT_EQ(::stat((exports / "empty.json").c_str(), &st), 0);
  // An exported file must have the ordinary permissions of a newly created one, 0666 less the
  // umask. The umask can only be read by setting it, so it is set to 0 for a moment and then put
  // back.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());

  EXPECT_EQ(ok("profile_export", {{"ids", Json::array()}}), Json::array());
  // A profile whose stored file has gone is left out of the answer instead of failing the export.
  fs::remove(root() / get(pack)["storedPath"].get<std::string>());
  EXPECT_EQ(ok("profile_export", {{"ids", {pack}}}), Json::array());
  fs::remove_all(exports);
  // The exports folder is not created again on demand; without it the export fails with the
  // system's message.
  EXPECT_EQ(error("profile_export", {{"ids", {slashed}}}), "导出失败:No such file or directory");
  EXPECT_EQ(error("profile_export", {{"ids", {1}}}),
            "invalid args `ids` for command `profile_export`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace vornale
