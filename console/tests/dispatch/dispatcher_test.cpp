#include "dispatch/dispatcher.hpp"

#include "common/fake_app.hpp"
#include "support/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;

// ok tells which side answered. After resolve() the text is JSON, so a string result keeps its
// quotes; after reject() it is the plain message.
struct Answer {
  bool ok = false;
  std::string text;
};

// Turns the dispatcher's callbacks into a future a test can wait on. It can be answered once: a
// second answer makes set_value throw std::future_error. future() can likewise be called only
// once, and Call already does so.
class RecordingResponder : public Responder {
 public:
  void resolve(std::string json_text) override { done({true, std::move(json_text)}); }
  void reject(std::string message) override { done({false, std::move(message)}); }
  std::future<Answer> future() { return promise_.get_future(); }
  int calls() const { return calls_; }

 private:
  void done(Answer a) {
    // Counted before set_value, which wakes the waiting test; whoever has taken the answer from
    // the future therefore sees the count without a lock.
    ++calls_;
    promise_.set_value(std::move(a));
  }
  std::promise<Answer> promise_;
  int calls_ = 0;
};

class RecordingChannels : public ChannelTransport {
 public:
  // Logs the message even when gone is set, and only the return value tells the sender that the
  // page is no longer there. An entry looks like 7#0:{"step":0}, that is channel id, message
  // index, then the JSON.
  bool deliver(std::uint32_t id, std::uint64_t index, std::string json) override {
    std::lock_guard l(m);
    log.push_back(std::to_string(id) + "#" + std::to_string(index) + ":" + json);
    return !gone;
  }
  void end(std::uint32_t id, std::uint64_t count) override {
    std::lock_guard l(m);
    log.push_back(std::to_string(id) + " end " + std::to_string(count));
  }
  std::mutex m;
  std::vector<std::string> log;
  bool gone = false;
};

using test::FakeApp;

// Smallest possible managed state. The 3 comes back as the handler's answer, which proves the
// handler reached this object.
struct DriveLike {
  int files = 3;
};

// Handlers standing in for real ones: what matters here is how the entries read and answer.
Reply list_vpc_body(Args& a) {
  // Two layers: the outer one says whether reading succeeded, the inner one whether a value was
  // given. A missing key and an explicit null both leave the inner one empty, and only ok() makes
  // it right to look inside.
  auto page = a.get_optional<std::uint32_t>("page");
  if (!a.ok()) return a.failure();
  return Json{{"page", page.value() ? Json(**page) : Json(nullptr)}};
}

// Both arguments are read before ok() is asked. A failed read does not leave the handler, and
// failure() reports the first one, so the order of the get calls decides which argument an error
// names.
Reply save_alias_body(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::uint16_t>("adbPort");
  if (!a.ok()) return a.failure();
  return Json(*host + ":" + std::to_string(*port));
}

// The state is read before the name, so a call lacking both is answered with the state's message.
Reply drive_body(Args& a) {
  auto state = a.state<DriveLike>("state");
  auto name = a.get<std::string>("name");
  if (!a.ok()) return a.failure();
  return Json(state->files);
}

Reply failing_body(Args&) { return fail("云盘库被占用"); }

// Stops at the first message that cannot be delivered and turns that into its own failure text;
// otherwise the three sends carry the indexes 0 to 2.
Reply progress_body(Args& a) {
  auto ch = a.channel("onProgress");
  if (!a.ok()) return a.failure();
  for (int i = 0; i < 3; ++i) {
    if (!ch->send(Json{{"step", i}}).ok()) return fail("page gone");
  }
  return Json(true);
}

// Waits on a timer instead of blocking the thread, so a second call of the same command can
// overtake the first. The argument is copied into ms before the wait.
boost::asio::awaitable<Reply> slow_echo_body(Args& a) {
  auto ms = a.get<std::uint32_t>("ms");
  if (!a.ok()) co_return a.failure();
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(*ms));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return Json(*ms);
}

// The answer is the id of the thread the handler ran on, so a test can compare it with its own.
Reply thread_body(Args&) {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return Json(id.str());
}
// A file name read from a Latin-1 disk: "café" with a lone 0xE9.
const std::string LATIN1_NAME = "caf\xE9.txt";

// The byte 0xE9 alone is not valid UTF-8, so the result cannot be written out as JSON text
// unchanged. The coroutine below returns the same value, so that the sync and the async answer
// paths are both covered.
Reply latin1_body(Args&) { return Json{{"name", LATIN1_NAME}}; }

boost::asio::awaitable<Reply> latin1_async_body(Args&) { co_return Json{{"name", LATIN1_NAME}}; }

// Built on first use and then shared. The bodies do not do what the command names suggest; names
// and bodies are paired only for the tests. profile_get and profile_list share thread_body, so a
// difference between their answers can come only from the way they are registered.
const Dispatcher& test_dispatcher() {
  static const Dispatcher d({
      sync_command("list_vpc", 6, list_vpc_body),
      sync_command("set_device_alias", 6, save_alias_body),
      sync_command("drive_list_files", 7, drive_body),
      sync_command("drive_rename_file", 7, failing_body),
      sync_command("backup_download_progress", 6, progress_body),
      async_command("updater_check", 1, slow_echo_body),
      sync_command("profile_get", 10, thread_body),
      worker_sync_command("profile_list", 10, thread_body),
      sync_command("drive_get_file", 7, latin1_body),
      async_command("drive_rescan", 7, latin1_async_body),
  });
  return d;
}

// The order of the members matters: they are initialised from top to bottom, and answer takes its
// future from responder.
struct Call {
  std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
  std::future<Answer> answer = responder->future();
};

Call call(FakeApp& app, std::string name, std::string body, bool bytes = false,
          std::shared_ptr<ChannelTransport> channels = nullptr) {
  Call c;
  Invoke inv;
  inv.command = std::move(name);
  inv.body = std::move(body);
  inv.bytes_payload = bytes;
  inv.window_label = "main";
  inv.app = &app;
  inv.channels = std::move(channels);
  inv.responder = c.responder;
  // The name is copied before inv is moved into dispatch(), because the not-found text still needs
  // it afterwards.
  const std::string sent = inv.command;
  // A false return means no row had that name and nothing has answered yet, so the caller rejects
  // the call itself. The responder is shared, so c still holds it after the move.
  if (!test_dispatcher().dispatch(std::move(inv))) c.responder->reject(command_not_found_text(sent));
  return c;
}

Answer answer_of(FakeApp& app, std::string name, std::string body, bool bytes = false) {
  auto c = call(app, std::move(name), std::move(body), bytes);
  EXPECT_EQ(c.answer.wait_for(5s), std::future_status::ready);
  return c.answer.get();
}

// The caller is still running while the worker answers, so the two thread ids cannot coincide by
// reuse. The comparison uses dump() because the answer is a JSON string with quotes.
TEST(Dispatcher, WorkerRowsAnswerFromAnotherThread) {
  FakeApp app;
  std::ostringstream caller;
  caller << std::this_thread::get_id();
  const Json here = Json(caller.str());
  EXPECT_EQ(answer_of(app, "profile_get", "{}").text, here.dump());
  const Answer worker = answer_of(app, "profile_list", "{}");
  EXPECT_TRUE(worker.ok);
  EXPECT_NE(worker.text, here.dump());
}

TEST(Dispatcher, NamesMatchExactlyOrAreNotFound) {
  FakeApp app;
  EXPECT_TRUE(answer_of(app, "list_vpc", "{}").ok);
  // Near misses of list_vpc by case, blank, and one letter less or more, then the lengths at the
  // edges. Seven characters is one below the shortest registered name, list_vpc with 8, and 34
  // lies beyond the longest one here, backup_download_progress with 24.
  const std::string names[] = {"List_vpc", "list_vpc ", "list_vp", "list_vpcx", "LIST_VPC", "",
                               "abcdefg", std::string(34, 'a'), " list_vpc"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    const Answer a = answer_of(app, n, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + n + " not found");
  }
  EXPECT_EQ(test_dispatcher().find("abcdefg"), nullptr);
  EXPECT_EQ(test_dispatcher().find(std::string(34, 'a')), nullptr);
}

TEST(Dispatcher, ArgumentFailureTexts) {
  FakeApp app;
  // With the state in place, drive_list_files gets as far as its name argument, and that is the
  // failure wanted below.
  app.states().manage(std::make_shared<DriveLike>());
  struct Case {
    const char* command;
    const char* body;
    bool bytes;
    const char* text;
  };
  // A wrong kind of value and a value out of range have different texts: "x" is an invalid type
  // for a u16, while 70000 is an integer above 65535 and so an invalid value. An array body counts
  // as one without the key. With both arguments wrong, adbHost is named because it is read first.
  // The last case shows that a handler's own message arrives without any prefix.
  const Case cases[] = {
      {"set_device_alias", R"({"adbPort":5555})", false,
       "invalid args `adbHost` for command `set_device_alias`: command set_device_alias missing required key adbHost"},
      {"set_device_alias", R"([1,2])", false,
       "invalid args `adbHost` for command `set_device_alias`: command set_device_alias missing required key adbHost"},
      {"set_device_alias", R"({"adbHost":"10.0.0.2","adbPort":"x"})", false,
       "invalid args `adbPort` for command `set_device_alias`: invalid type: string \"x\", expected u16"},
      {"set_device_alias", R"({"adbHost":"10.0.0.2","adbPort":70000})", false,
       "invalid args `adbPort` for command `set_device_alias`: invalid value: integer `70000`, expected u16"},
      {"set_device_alias", R"({"adbHost":7,"adbPort":"x"})", false,
       "invalid args `adbHost` for command `set_device_alias`: invalid type: integer `7`, expected a string"},
      {"set_device_alias", "\x01\x02", true,
       "invalid args `adbHost` for command `set_device_alias`: command set_device_alias expected a value for key "
       "adbHost but the IPC call used a bytes payload"},
      {"set_device_alias", R"({"adbHost":"a","adbHost":"b","adbPort":1})", false,
       "invalid args `adbHost` for command `set_device_alias`: duplicate field `adbHost`"},
      {"list_vpc", R"({"page":-1})", false,
       "invalid args `page` for command `list_vpc`: invalid value: integer `-1`, expected u32"},
      {"drive_list_files", R"({})", false,
       "invalid args `name` for command `drive_list_files`: command drive_list_files missing required key name"},
      {"drive_rename_file", R"({})", false, "云盘库被占用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = answer_of(app, c.command, c.body, c.bytes);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(Dispatcher, MissingStateFailsBeforeLaterArgumentsAreRead) {
  FakeApp app;
  // The body lacks the name as well, so the text shows which of the two failures came first.
  const Answer a = answer_of(app, "drive_list_files", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "state not managed for field `state` on command `drive_list_files`. You must call `.manage()` before "
            "using this command");
  // The same app and command now succeed, so the state is looked up for each call and not fixed
  // when the dispatcher is built.
  app.states().manage(std::make_shared<DriveLike>());
  EXPECT_EQ(answer_of(app, "drive_list_files", R"({"name":"x"})").text, "3");
}

TEST(Dispatcher, OptionalArgumentsAndUnknownKeys) {
  FakeApp app;
  EXPECT_EQ(answer_of(app, "list_vpc", "{}").text, R"({"page":null})");
  EXPECT_EQ(answer_of(app, "list_vpc", R"({"page":null})").text, R"({"page":null})");
  EXPECT_EQ(answer_of(app, "list_vpc", R"({"page":2,"extra":[1,{"x":1}]})").text, R"({"page":2})");
  EXPECT_EQ(answer_of(app, "set_device_alias", R"({"adbHost":"127.0.0.2","adbPort":30000})").text,
            R"("127.0.0.2:30000")");
}

TEST(Dispatcher, ChannelMessagesAreNumberedThenEnded) {
  FakeApp app;
  auto channels = std::make_shared<RecordingChannels>();
  auto c = call(app, "backup_download_progress", R"({"onProgress":"__CHANNEL__:7"})", false, channels);
  EXPECT_EQ(c.answer.get().text, "true");
  // Numbering starts at 0, and the end entry carries the number of messages, 3, which is one more
  // than the last index.
  EXPECT_EQ(channels->log, (std::vector<std::string>{R"(7#0:{"step":0})", R"(7#1:{"step":1})",
                                                     R"(7#2:{"step":2})", "7 end 3"}));

  auto bad = call(app, "backup_download_progress", R"({"onProgress":"7"})", false, channels).answer.get();
  EXPECT_EQ(bad.text,
            "invalid args `onProgress` for command `backup_download_progress`: invalid value: string \"7\", "
            "expected a string starting with `__CHANNEL__:` followed by a channel id");

  // An id past 2^32-1 is refused, not read as channel 0.
  EXPECT_EQ(call(app, "backup_download_progress", R"({"onProgress":"__CHANNEL__:4294967296"})", false, channels)
                .answer.get().text,
            "invalid args `onProgress` for command `backup_download_progress`: invalid value: string "
            "\"__CHANNEL__:4294967296\", expected a string starting with `__CHANNEL__:` followed by a channel id");

  // From here deliver() returns false, so the very first send fails and the handler answers with
  // its own text.
  channels->gone = true;
  EXPECT_EQ(call(app, "backup_download_progress", R"({"onProgress":"__CHANNEL__:8"})", false, channels)
                .answer.get().text,
            "page gone");
}

// The slow call starts first and still has to finish last. If calls of one command were queued
// behind each other, the order would be 300, then 10.
TEST(Dispatcher, ConcurrentAsyncCallsOfOneCommandBothAnswerInFinishingOrder) {
  FakeApp app;
  std::vector<std::string> order;
  std::mutex m;
  auto slow = call(app, "updater_check", R"({"ms":300})");
  auto fast = call(app, "updater_check", R"({"ms":10})");
  // Each thread blocks on its own future and appends under the lock, so the vector records the
  // order in which the answers arrived. After both joins it can be read without the lock.
  std::thread waiter_slow([&] { auto a = slow.answer.get(); std::lock_guard l(m); order.push_back(a.text); });
  std::thread waiter_fast([&] { auto a = fast.answer.get(); std::lock_guard l(m); order.push_back(a.text); });
  waiter_slow.join();
  waiter_fast.join();
  EXPECT_EQ(order, (std::vector<std::string>{"10", "300"}));
  EXPECT_EQ(slow.responder->calls(), 1);
  EXPECT_EQ(fast.responder->calls(), 1);
  auto bad = call(app, "updater_check", R"({"ms":"x"})").answer.get();
  EXPECT_EQ(bad.text, "invalid args `ms` for command `updater_check`: invalid type: string \"x\", expected u32");
}

TEST(Dispatcher, InvalidUtf8InAResultIsAnsweredWithTheReplacementCharacter) {
  FakeApp app;
  for (const char* name : {"drive_get_file", "drive_rescan"}) {
    SCOPED_TRACE(name);
    auto c = call(app, name, "{}");
    // An ASSERT, because get() on a call that never answers would block the test for good.
    ASSERT_EQ(c.answer.wait_for(5s), std::future_status::ready);
    const Answer a = c.answer.get();
    EXPECT_TRUE(a.ok);
    // EF BF BD is U+FFFD in UTF-8. Only the single bad byte is replaced, and the .txt after it
    // stays intact.
    EXPECT_EQ(a.text, "{\"name\":\"caf\xEF\xBF\xBD.txt\"}");
  }
}

}  // namespace
}  // namespace vornale
