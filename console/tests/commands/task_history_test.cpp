// The task-center history through its command rows on a real main database.
#include "rpa_fixture.hpp"

namespace vornale {
namespace {

using test::RpaStore;

// A record that passes the checks as it stands; the tests add, change or erase fields from here to
// reach one particular refusal.
Json task(const std::string& id, std::int64_t start, const std::string& status = "success",
          const std::string& title = "Pull image") {
  return {{"id", id}, {"type", "pull"}, {"status", status}, {"title", title}, {"startTime", start}};
}

TEST_F(RpaStore, HistorySavesAllOrNothing) {
  Json batch = Json::array();
  // 1000 records are the most one call takes. The next record makes 1001, and the whole call is
  // refused rather than cut to the limit.
  for (int i = 0; i < 1000; ++i) batch.push_back(task("t" + std::to_string(i), i));
  EXPECT_EQ(ok("task_history_save", {{"scope", "s"}, {"tasks", batch}}), nullptr);
  batch.push_back(task("extra", 1));
  EXPECT_EQ(call("task_history_save", {{"scope", "other"}, {"tasks", batch}}), "error 一次最多保存 1000 条任务");

  // The faulty record is third of four, so two good ones precede it. The total of 0 for scope "x"
  // further down proves that they were not kept either.
  Json third = task("c", 3);
  third.erase("title");
  EXPECT_EQ(call("task_history_save", {{"scope", "x"}, {"tasks", {task("a", 1), task("b", 2), third, task("d", 4)}}}),
            "error 任务缺少 title");
  // The second case has both a bad status and no start time, and the answer names the start time,
  // so that check comes first. A start time must be a JSON integer: 1.5 and "12" count as missing,
  // and so does an empty id.
  const struct {
    Json record;
    const char* answer;
  } refusals[] = {
      {Json(5), "error 任务缺少 id"},
      {{{"id", "a"}, {"type", "t"}, {"status", "bogus"}, {"title", "x"}}, "error 任务缺少开始时间"},
      {{{"id", "a"}, {"type", "t"}, {"status", "done"}, {"title", "x"}, {"startTime", 1}}, "error 任务状态无效"},
      {{{"id", "a"}, {"type", "t"}, {"status", "success"}, {"title", "x"}, {"startTime", 1.5}}, "error 任务缺少开始时间"},
      {{{"id", "a"}, {"type", "t"}, {"status", "success"}, {"title", "x"}, {"startTime", "12"}}, "error 任务缺少开始时间"},
      {{{"id", ""}, {"type", "t"}, {"status", "success"}, {"title", "x"}, {"startTime", 1}}, "error 任务缺少 id"},
  };
  for (const auto& r : refusals) EXPECT_EQ(call("task_history_save", {{"scope", "x"}, {"tasks", {r.record}}}), r.answer);
  EXPECT_EQ(ok("task_history_list", {{"scope", "x"}, {"query", Json::object()}})["total"], 0);
  EXPECT_EQ(ok("task_history_list", {{"scope", "other"}, {"query", Json::object()}})["total"], 0);

  // Exactly 4 MiB of compact JSON passes; one byte more is refused.
  Json big = task("big", -5);
  // The empty pad goes in before measuring, so base already includes the key, quotes and comma.
  // Each 'x' then adds exactly one byte, which brings the record to 4194304.
  big["pad"] = "";
  const std::size_t base = big.dump().size();
  big["pad"] = std::string(4 * 1024 * 1024 - base, 'x');
  ASSERT_EQ(big.dump().size(), 4u * 1024 * 1024);
  EXPECT_EQ(ok("task_history_save", {{"scope", "big"}, {"tasks", {big}}}), nullptr);
  big["pad"] = big["pad"].get<std::string>() + "x";
  EXPECT_EQ(call("task_history_save", {{"scope", "big"}, {"tasks", {big}}}), "error 任务记录过大");
  // The refused larger record has not replaced the stored one, and a negative start time comes
  // back unchanged.
  EXPECT_EQ(ok("task_history_get", {{"scope", "big"}, {"id", "big"}})["startTime"], -5);
}

TEST_F(RpaStore, HistoryScopesArePlainBoundedTexts) {
  const std::string s256(256, 's');
  EXPECT_EQ(ok("task_history_save", {{"scope", s256}, {"tasks", {task("a", 1)}}}), nullptr);
  // 257 characters are one too many, and the scope is checked even when there are no tasks to
  // save.
  EXPECT_EQ(call("task_history_save", {{"scope", s256 + "s"}, {"tasks", Json::array()}}), "error 任务历史范围无效");
  // A scope of nothing but blanks is refused, the ideographic space U+3000 included. Otherwise
  // blanks are kept, so " lead" and "lead" are two scopes.
  EXPECT_EQ(call("task_history_list", {{"scope", " \u3000"}, {"query", Json::object()}}), "error 任务历史范围无效");
  ok("task_history_save", {{"scope", " lead"}, {"tasks", {task("a", 1)}}});
  EXPECT_EQ(ok("task_history_list", {{"scope", "lead"}, {"query", Json::object()}})["total"], 0);
  EXPECT_EQ(ok("task_history_list", {{"scope", " lead"}, {"query", Json::object()}})["total"], 1);
  // An id is unique only within its scope: this failed "a" leaves the successful "a" under " lead"
  // untouched.
  ok("task_history_save", {{"scope", "other"}, {"tasks", {task("a", 9, "failed")}}});
  EXPECT_EQ(ok("task_history_get", {{"scope", "other"}, {"id", "a"}})["status"], "failed");
  EXPECT_EQ(ok("task_history_get", {{"scope", " lead"}, {"id", "a"}})["status"], "success");
  EXPECT_EQ(ok("task_history_get", {{"scope", "other"}, {"id", "zz"}}), nullptr);
}

TEST_F(RpaStore, HistoryListPagesFiltersAndCountsUnread) {
  Json batch = Json::array();
  // Start times run from 100 to 129. Ten tasks are running (i divisible by 3), and the fifteen odd
  // ones are titled "Pull image" on h1.
  for (int i = 0; i < 30; ++i) {
    Json t = task(std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i), 100 + i,
                  i % 3 == 0 ? "running" : "success", i % 2 ? "Pull image" : "Reset");
    t["hostId"] = i % 2 ? "h1" : "h2";
    batch.push_back(t);
  }
  batch.push_back(task("tie-b", 500));
  batch.push_back(task("tie-a", 500));
  ok("task_history_save", {{"scope", "s"}, {"tasks", batch}});
  auto list = [&](const Json& query) { return ok("task_history_list", {{"scope", "s"}, {"query", query}}); };

  Json page = list(Json::object());
  EXPECT_EQ(page["items"].size(), 20u);
  EXPECT_EQ(page["total"], 32);
  // Newest first; with equal start times the greater id leads, so tie-b precedes tie-a.
  EXPECT_EQ(page["items"][0]["id"], "tie-b");
  EXPECT_EQ(page["items"][1]["id"], "tie-a");
  // A page size of 0 is raised to 1 instead of giving an empty page.
  EXPECT_EQ(list({{"pageSize", 0}})["items"].size(), 1u);
  EXPECT_EQ(list({{"pageSize", 1000}})["items"].size(), 32u);
  // Page 3 skips 20 entries: the two ties and the 18 tasks from 129 down to 112, which leaves 111
  // first.
  EXPECT_EQ(list({{"page", 3}, {"pageSize", 10}})["items"][0]["startTime"], 111);
  // An offset takes the place of the page number: skipping 5 passes the ties, 129, 128 and 127.
  EXPECT_EQ(list({{"page", 3}, {"pageSize", 10}, {"offset", 5}})["items"][0]["startTime"], 126);
  // The query may also be an array, read by position with page and page size in front.
  EXPECT_EQ(list(Json::parse(R"([3, 10, null, null, null, null, null])"))["items"][0]["startTime"], 111);
  // Case is ignored, and 15 odd tasks plus 2 ties match by title. The type is not searched, or all
  // 32 would match.
  EXPECT_EQ(list({{"keyword", "PULL"}})["total"], 17);
  // Filters combine: odd and divisible by 3 leaves 3, 9, 15, 21 and 27.
  EXPECT_EQ(list({{"hostId", "h1"}, {"status", "running"}})["total"], 5);
  EXPECT_EQ(list({{"type", "pull"}, {"keyword", ""}})["total"], 32);
  EXPECT_EQ(call("task_history_list", {{"scope", "s"}, {"query", nullptr}}).rfind("error invalid args `query`", 0), 0u);
  EXPECT_EQ(call("task_history_list", {{"scope", "s"}, {"query", {{"page", -1}}}}).rfind("error invalid args `query`", 0),
            0u);

  // 20 finished of the 30 plus the two ties; filters do not apply to the unread count.
  EXPECT_EQ(list({{"status", "running"}})["unread"], 22);
  EXPECT_EQ(ok("task_history_mark_read", {{"scope", "s"}, {"readAt", 0}}), nullptr);
  EXPECT_EQ(list(Json::object())["unread"], 22);
  ok("task_history_mark_read", {{"scope", "s"}, {"readAt", 1700000000000}});
  EXPECT_EQ(list(Json::object())["unread"], 0);
  EXPECT_EQ(ok("task_history_get", {{"scope", "s"}, {"id", "tie-a"}})["readAt"], 1700000000000);
  // Marking as read passes over running tasks, so A0 can still show up as unread once it finishes.
  EXPECT_FALSE(ok("task_history_get", {{"scope", "s"}, {"id", "A0"}}).contains("readAt"));
  Json archived = task("arch", 1);
  archived["archivedAt"] = 5;
  ok("task_history_save", {{"scope", "s"}, {"tasks", {task("new", 1), archived}}});
  // Only "new" counts; an archived task is left out of the unread number although it was never
  // read.
  EXPECT_EQ(list(Json::object())["unread"], 1);
}

}  // namespace
}  // namespace vornale
