// Keyboard input end to end against the box simulator and Debian's adb: deployment, typing, the input rules,
// restore, release and the exit restore with recovery. Each test has its own simulated box and adb server.
#include "ime/ime_deploy.hpp"
#include "ime/ime_input.hpp"
#include "ime/ime_queries.hpp"
#include "ime/ime_release.hpp"
#include "ime/ime_restore.hpp"
#include "ime/ime_status_command.hpp"
#include "ime/keyboard_pool.hpp"
#include "ime/keyboard_sessions.hpp"
#include "ime/restore_records.hpp"
#include "support/child_process.hpp"
#include "support/runtime.hpp"

#include "common/fake_app.hpp"
#include "sim_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <iterator>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new simulated instance has this input method as its default, so the tests expect it as the
// recorded previous one and again after a restore.
constexpr const char* LATIN = "com.android.inputmethod.latin/.LatinIME";
constexpr const char* SERVICE = "com.vornale.adbime/.AdbImeService";

// Carries the task's outcome across threads: a value, plain completion or an exception ends up in
// the promise that run() waits on. The promise is a raw pointer, so its owner has to stay alive
// until one of the set calls has happened.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T>* done) {
  try {
    // A void co_await has no value to pass on, and promise<void>::set_value takes no argument,
    // hence the separate branch.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->set_value();
    } else {
      done->set_value(co_await std::move(task));
    }
  } catch (...) {
    // The spawn is detached, so an exception that left this coroutine would be dropped and run()
    // would wait forever. Stored here, it is thrown again by get() in the test.
    done->set_exception(std::current_exception());
  }
}

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // The promise can live on this stack because get() below blocks until fulfil() has set it. Call
  // this from a test thread, not from a coroutine on the runtime, whose thread it would block.
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(Runtime::global().executor(), fulfil(std::move(task), &done), boost::asio::detached);
  return result.get();
}

// The tests act through the ime_* coroutines and then judge the effect from the other side: the
// simulator's editor text, settings and logs, and the bytes of the records file. The helpers below
// are split the same way.
class ImeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs. It therefore has to
    // cope with null pointers and an empty dir_.
    if (!testing::sim_available()) GTEST_SKIP() << "sim/ or Debian's adb is absent: simulator tests skipped";
    sim_ = std::make_unique<testing::Sim>();
    ASSERT_TRUE(sim_->ok()) << "the simulator did not start";
    adb_server_ = std::make_unique<testing::PrivateAdbServer>();
    // Process id and test name together keep tests that CTest runs in parallel out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("ime_sim_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier aborted run could otherwise supply
    // old restore records.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ADB", "/usr/bin/adb", 1);
    ::setenv(IME_APK_ENV, IME_APK, 1);
    // The timing hooks are global to the process. Tests that replace pause or now would affect the
    // next one if both ends did not reset them.
    keyboard_timing() = KeyboardTiming{};
    app_ = make_app();
    const auto box = sim_->call("POST", "/boxes", {{"slots", 12}});
    ip_ = box.value("ip", "");
    ASSERT_FALSE(ip_.empty()) << box.dump();
  }
  void TearDown() override {
    keyboard_timing() = KeyboardTiming{};
    // Taken down from user to used: the app first, then the adb server it talks through, then the
    // simulator that server connects to. The folder goes last because the app keeps its data
    // there.
    app_.reset();
    adb_server_.reset();
    sim_.reset();
    ::unsetenv(IME_APK_ENV);
    ::unsetenv("ADB");
    fs::remove_all(dir_);
  }
  // Builds an app over the same data folder with an empty session registry. A second call
  // therefore acts like a restart: the records on disk survive, the sessions do not.
  std::unique_ptr<test::FakeApp> make_app() {
    auto app = std::make_unique<test::FakeApp>(dir_ / "data");
    app->states().manage(std::make_shared<ImeSessions>());
    return app;
  }
  // Dereferences without a check, which relies on make_app() having registered the registry.
  ImeSessions& sessions() { return *app_->states().try_get<ImeSessions>(); }

  // An instance in the slot, connected; its serial. The simulator's id is "<ip>-<slot>".
  std::string instance(int slot, const nlohmann::json& knobs = nlohmann::json::object()) {
    const auto inst = sim_->add_instance(ip_, slot, {{"knobs", knobs}});
    const std::string serial = inst.value("serial", "");
    // The instance must be connected before an adb command can address it by serial. The knobs are
    // already in force by then, as they are part of its creation.
    adb({"connect", serial});
    return serial;
  }
  std::string id_of(const std::string& serial) const {
    // Turns the port back into the slot: 30000 gives (30000 - 29900) / 100 = 1, and 30100 gives 2.
    // It must match the simulator's port numbering, or the control calls reach the wrong instance.
    return ip_ + "-" + std::to_string((std::stoi(serial.substr(serial.find(':') + 1)) - 29900) / 100);
  }
  std::string adb(std::vector<std::string> args) {
    // A failed run comes back as its message in place of the output, so callers see no separate
    // sign of failure.
    auto r = run_command_with_timeout(Command{"/usr/bin/adb", std::move(args), {}, {}}, 20s, "adb");
    return r.ok() ? r.output().out + r.output().err : r.error().message;
  }
  // Goes through the simulator's control interface instead of adb, so a check does not depend on
  // the connection under test.
  std::string device_shell(const std::string& serial, const std::string& cmd) {
    return sim_->call("POST", "/instances/" + id_of(serial) + "/shell", {{"cmd", cmd}}).value("stdout", "");
  }
  std::string default_ime(const std::string& serial) {
    std::string s = device_shell(serial, "settings get secure default_input_method");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string editor_text(const std::string& serial) {
    // The fallback "?" differs from an empty editor, so a reply without the text field cannot pass
    // for one.
    return sim_->call("GET", "/instances/" + id_of(serial) + "/editor").value("text", "?");
  }
  void knobs(const std::string& serial, const nlohmann::json& k) {
    sim_->call("POST", "/instances/" + id_of(serial) + "/knobs", k);
  }
  std::size_t log_count(const std::string& serial, const std::string& kind) {
    // Setting up an instance can add log entries too, so tests compare this count with one taken
    // earlier.
    return sim_->logs(id_of(serial), kind).size();
  }
  // A missing file reads as the empty text, which differs from "{}", the file with no records
  // left.
  std::string records_text() {
    std::ifstream in(dir_ / "data" / "ime" / "state.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Replaces the whole file, and the temporary stream closes it at the end of the statement. The
  // ime folder must already exist, since a stream does not create folders; the tests deploy first,
  // which makes it.
  void write_records(const std::string& text) { std::ofstream(dir_ / "data" / "ime" / "state.json") << text; }
  // One line of text takes the place of a real APK. The file name holds package and version, so
  // several versions can lie side by side in dir_.
  fs::path package(int version, const std::string& name = "com.vornale.adbime", const std::string& ime = ".AdbImeService") {
    const fs::path p = dir_ / (name + "-" + std::to_string(version) + ".apk");
    std::ofstream(p) << "SIMAPK package=" << name << " versionCode=" << version << " ime=" << ime << "\n";
    return p;
  }
  std::pair<std::string, std::string> host_port(const std::string& serial) {
    const auto colon = serial.find(':');
    return {serial.substr(0, colon), serial.substr(colon + 1)};
  }
  // The window label and the session id together name the session: the same "s1" under two labels
  // counts as two holders of the device.
  Result<Json> deploy(const std::string& serial, const std::string& label, const std::string& sid, bool force = false) {
    auto [h, p] = host_port(serial);
    return run(ime_deploy(*app_, sessions(), label, h, p, force, sid));
  }
  // Deployments on different instances at once, in the order of the serials.
  std::vector<Result<Json>> deploy_each(const std::vector<std::string>& serials, const std::string& label,
                                        const std::string& sid) {
    // run() blocks its caller, so each deployment needs its own thread. The explicit launch::async
    // matters: the default policy may put the work off until get(), which would run the
    // deployments one after another.
    std::vector<std::future<Result<Json>>> pending;
    for (const auto& s : serials) {
      pending.push_back(std::async(std::launch::async, [this, s, label, sid] { return deploy(s, label, sid); }));
    }
    std::vector<Result<Json>> done;
    // Collected in starting order and not in order of completion, so result i belongs to serial i.
    for (auto& f : pending) done.push_back(f.get());
    return done;
  }
  Result<Json> send_text(const std::string& serial, const std::string& label, const std::string& sid,
                         const std::string& text) {
    auto [h, p] = host_port(serial);
    return run(ime_send_text(*app_, sessions(), label, h, p, text, sid));
  }
  Result<Json> restore(const std::string& serial, const std::string& label, const std::string& sid) {
    auto [h, p] = host_port(serial);
    return run(ime_restore(*app_, sessions(), label, h, p, std::nullopt, sid));
  }
  Result<Json> fan_out(std::vector<std::string> devices, const std::string& label, const ImeInput& input) {
    // The session id is fixed to "s1", so a device takes part only if it was deployed under that
    // id and the given label.
    return run(ime_fan_out(*app_, sessions(), label, "s1", std::move(devices), input));
  }

  // Declared from used to user, so that implicit destruction, which runs backwards, keeps the same
  // order as TearDown.
  std::unique_ptr<testing::Sim> sim_;
  std::unique_ptr<testing::PrivateAdbServer> adb_server_;
  std::unique_ptr<test::FakeApp> app_;
  fs::path dir_;
  // The address the simulator gave the box; id_of() builds instance ids from it.
  std::string ip_;
};

// Follows one session through its whole life: deploy, type, lose the connection, restore. Each
// stage builds on the device state left by the one before.
TEST_F(ImeSim, DeployTypeAndGiveBack) {
  const std::string a = instance(1);
  auto deployed = deploy(a, "w1", "s1");
  ASSERT_TRUE(deployed.ok()) << deployed.error();
  const Json status = {{"active", true},   {"current", SERVICE}, {"enabled", true}, {"imeId", SERVICE},
                       {"installed", true}, {"previous", LATIN},  {"version", 2}};
  EXPECT_EQ((*deployed)["status"], status);
  // The previous input method is on disk while the session is still active. That is what a later
  // start needs to give the device back if this process never does.
  EXPECT_EQ(records_text(), "{\n  \"" + a + "\": \"" + LATIN + "\"\n}");
  auto [h, p] = host_port(a);
  auto queried = run(ime_status(*app_, h, p));
  ASSERT_TRUE(queried.ok()) << queried.error();
  EXPECT_EQ(*queried, status);

  // Quotes, a newline and shell metacharacters would be altered by any unquoted pass through a
  // shell; the combining accent and the emoji would show a change of normalization or encoding.
  // The editor must hold the same bytes.
  const std::string mixed = "你好，世界！「测试」 ASCII 😀 e\u0301\n' \" $ ; & | \\";
  auto typed = send_text(a, "w1", "s1", mixed);
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ((*typed)["chunks"], 1);
  EXPECT_EQ(editor_text(a), mixed);

  std::string long_text;
  // 1999 characters, an emoji and one more make 2001 code points, or 2002 UTF-16 units, and go out
  // as two chunks. The emoji takes up units 2000 and 2001, so a split by units at 2000 would cut
  // its surrogate pair; the comparison of the whole text would show that.
  for (int i = 0; i < 1999; ++i) long_text += "字";
  long_text += "😀字";
  // The editor still holds the mixed text and typing adds to it, so it is emptied before the exact
  // comparison.
  ASSERT_TRUE(fan_out({a}, "w1", ImeClear{}).ok());
  auto two = send_text(a, "w1", "s1", long_text);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ((*two)["chunks"], 2);
  EXPECT_EQ(editor_text(a), long_text);

  // A session that is not bound reaches nothing.
  auto unbound = send_text(a, "w1", "other", "x");
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), "键盘会话未就绪，请重新开启电脑键盘输入");
  EXPECT_EQ(editor_text(a), long_text);

  // A read-only query after a dropped connection: one reconnect, one rerun. Handshakes are counted from the
  // drop on: before it, a loaded adb server may connect again on its own.
  adb({"disconnect", a});
  const std::size_t before_drop = sim_->logs(id_of(a), "adb").size();
  auto current = query_default_ime("/usr/bin/adb", a);
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(*current, SERVICE);
  const auto after = sim_->logs(id_of(a), "adb");
  std::size_t reconnects = 0;
  // The comparison adds 0 or 1, and starting at before_drop leaves out the handshake of the first
  // connect.
  for (std::size_t i = before_drop; i < after.size(); ++i) reconnects += after[i].value("event", "") == "cnxn";
  EXPECT_EQ(reconnects, 1u);

  auto back = restore(a, "w1", "s1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (Json{{"ok", true}, {"current", LATIN}}));
  EXPECT_EQ(records_text(), "{}");
  // The first restore used up the record, so repeating it reports a skip instead of an error.
  EXPECT_EQ(*restore(a, "w1", "s1"), (Json{{"ok", true}, {"skipped", true}}));
}

TEST_F(ImeSim, InputRulesAcrossInstances) {
  // Elements of a braced list are evaluated from left to right, so index 2 is the instance in slot
  // 3.
  const std::vector<std::string> three = {instance(1), instance(2), instance(3)};
  for (const auto& r : deploy_each(three, "w1", "s1")) ASSERT_TRUE(r.ok()) << r.error();
  auto all = fan_out(three, "w1", ImeText{"同步"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)["ok"], true);
  EXPECT_EQ((*all)["total"], 3);
  for (const auto& s : three) EXPECT_EQ(editor_text(s), "同步");

  // One unreachable device must not spoil the rest: the total stays 3 and only that device is
  // listed as failed, though the overall ok turns false.
  sim_->call("POST", "/instances/" + id_of(three[2]) + "/state", {{"state", "offline"}});
  auto one_off = fan_out(three, "w1", ImeText{"x"});
  ASSERT_TRUE(one_off.ok());
  EXPECT_EQ((*one_off)["ok"], false);
  EXPECT_EQ((*one_off)["total"], 3);
  ASSERT_EQ((*one_off)["failed"].size(), 1u);
  EXPECT_EQ((*one_off)["failed"][0]["device"], three[2]);
  EXPECT_EQ((*one_off)["failed"][0]["error"], "设备离线，输入未确认");

  std::vector<std::string> many;
  // 129 distinct addresses, one above the limit. The whole request is refused, not cut down to the
  // first 128.
  for (int i = 0; i < 129; ++i) many.push_back("10.1.1.1:" + std::to_string(40000 + i));
  auto refused = fan_out(many, "w1", ImeKey{66, 0, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "一次最多同步 128 台设备");
  many.pop_back();
  // Dropping one address leaves 128, and repeating the first 72 makes a list of 200. It is
  // accepted with a total of 128, which shows that duplicates are removed before the limit is
  // applied.
  for (int i = 0; i < 72; ++i) many.push_back(many[static_cast<std::size_t>(i)]);
  auto capped = fan_out(many, "w1", ImeKey{66, 0, 0});
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ((*capped)["total"], 128);
  // No session was deployed to these addresses, so the failure is about the session and not about
  // the connection.
  EXPECT_EQ((*capped)["failed"][0]["error"], "键盘会话未就绪，请重新开启电脑键盘输入");
}

// Apart from the fan-out rules so that CTest runs the two (each waits on the simulator) side by side.
TEST_F(ImeSim, ReplyWordsAndALateBroadcast) {
  const std::vector<std::string> three = {instance(1)};
  ASSERT_TRUE(deploy(three[0], "w1", "s1").ok());
  // Each word the input method can answer with, and the message the user gets. The word itself
  // stays at the front, followed by a hint.
  const std::pair<const char*, const char*> WORDS[] = {
      {"no-editor", "no-editor：先点云机输入框"},
      {"ime-service-not-running", "ime-service-not-running：输入法尚未就绪"},
      {"editor-rejected", "editor-rejected：输入框未接受输入"},
  };
  for (const auto& [word, text] : WORDS) {
    knobs(three[0], {{"imeReply", word}});
    auto r = send_text(three[0], "w1", "s1", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
  // The broadcast now takes 9 seconds, longer than the sender waits. At that point nobody can tell
  // whether the text was typed, and the message has to say so.
  knobs(three[0], {{"imeReply", ""}, {"amDelayMs", 9000}});
  const std::size_t sent_before = log_count(three[0], "am");
  auto late = send_text(three[0], "w1", "s1", "late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "修改结果未知：ADB 请求未完成，未自动重发");
  // Exactly one broadcast more: a second try could type the text twice if the late one still
  // arrives.
  EXPECT_EQ(log_count(three[0], "am"), sent_before + 1);
}

TEST_F(ImeSim, PackageVersions) {
  // Pauses return at once, so waits between steps cost the test no time.
  keyboard_timing().pause = [](std::chrono::milliseconds) {};
  const std::string a = instance(1);
  // The -d flag lets adb install an older version over a newer one, so version 1 goes on whatever
  // the instance had.
  adb({"-s", a, "install", "-r", "-d", package(1).string()});
  // Counted after the manual install, so the differences below come from deploy() alone.
  const std::size_t installs = log_count(a, "pm-install");
  ASSERT_TRUE(deploy(a, "w1", "s1").ok());
  EXPECT_EQ(log_count(a, "pm-install"), installs + 1);  // version 1 is upgraded
  ASSERT_TRUE(deploy(a, "w1", "s1").ok());
  EXPECT_EQ(log_count(a, "pm-install"), installs + 1);  // version 2 stays
  ASSERT_TRUE(deploy(a, "w1", "s1", true).ok());
  EXPECT_EQ(log_count(a, "pm-install"), installs + 2);  // unless forced

  const std::string b = instance(2);
  // Version 3 is newer than the bundled 2. Even a forced deployment must refuse instead of
  // downgrading, and must leave the default input method as it was.
  adb({"-s", b, "install", "-r", "-d", package(3).string()});
  auto newer = deploy(b, "w1", "s1", true);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error(), "设备输入法版本较新，请先更新桌面客户端");
  EXPECT_EQ(default_ime(b), LATIN);
  EXPECT_EQ(records_text().find(b), std::string::npos);  // restored, so its record is gone
}

TEST_F(ImeSim, EachDeploymentFailureComesFromAKnob) {
  keyboard_timing().pause = [](std::chrono::milliseconds) {};
  // Each reading of the clock moves it on by 3 seconds (3, 6, 9 and so on), so deadlines run out
  // after a few polls with no real waiting. It is atomic because the deployments below read it
  // from several threads, and shared because the hook outlives this scope until TearDown resets
  // it.
  auto fake_now = std::make_shared<std::atomic<std::int64_t>>(0);
  keyboard_timing().now = [fake_now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(*fake_now += 3));
  };
  struct Case {
    nlohmann::json knobs;
    const char* error;
  };
  // One fault for each instance, with the exact message it must lead to. The two imeSet rows
  // differ on purpose: a switch without effect gives the bare message, while a failed command adds
  // its exit code and the warning that the result is unknown.
  const Case CASES[] = {
      {{{"dumpsysMode", "denied"}}, "无法查询输入法版本"},
      {{{"dumpsysMode", "none"}}, "输入法版本状态未知，未更改设备"},
      {{{"imeEnableDelay", 1000}}, "输入法未进入系统启用列表（安装后注册超时，可重试或手动 ime enable）"},
      {{{"imeSetNoop", true}}, "切换默认输入法失败"},
      {{{"imeSetFail", true}}, "切换默认输入法失败: ADB 请求失败（退出码 Some(255)），修改结果未知，请勿自动重发"},
      // adb ends a refused install with exit code 1: the request's own text.
      {{{"pmInstallFail", "INSTALL_FAILED_INSUFFICIENT_STORAGE"}}, "ADB 请求失败（退出码 Some(1)），修改结果未知，请勿自动重发"},
  };
  std::vector<std::string> serials;
  int slot = 1;
  // Knobs are set per instance, so all cases can be deployed at the same time, each in its own
  // slot.
  for (const auto& c : CASES) serials.push_back(instance(slot++, c.knobs));
  const auto results = deploy_each(serials, "w1", "s1");
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // Names the failing case by its knobs, as the assertions are the same for each row.
    SCOPED_TRACE(CASES[i].knobs.dump());
    ASSERT_FALSE(results[i].ok());
    EXPECT_EQ(results[i].error(), CASES[i].error);
    EXPECT_EQ(default_ime(serials[i]), LATIN);  // given back at once
  }

  // A package that installs but is not the expected version.
  ::setenv(IME_APK_ENV, package(1).c_str(), 1);
  // The six cases used slots 1 to 6, so this is slot 7 and the next one slot 8, within the 12 of
  // the box.
  const std::string wrong_version = instance(slot++);
  auto unchecked = deploy(wrong_version, "w1", "s1");
  ASSERT_FALSE(unchecked.ok());
  EXPECT_EQ(unchecked.error(), "输入法安装或版本校验失败");

  ::setenv(IME_APK_ENV, (dir_ / "missing.apk").c_str(), 1);
  const std::string no_package = instance(slot++);
  auto missing = deploy(no_package, "w1", "s1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "未找到 vornale-ime.apk（resources/adb-ime/ 或 tools/adb-ime/dist/）");
  EXPECT_EQ(default_ime(no_package), LATIN);

  // The package is still missing here, yet the answer is about the id: the session id is checked
  // before the package is looked up.
  auto bad_id = deploy(no_package, "w1", "bad_id");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error(), "键盘会话标识无效");
}

// A device held by several sessions goes back only when the last one lets go.
TEST_F(ImeSim, RestoreSharedReleasedAndDestroyed) {
  const std::string a = instance(1);
  ASSERT_TRUE(deploy(a, "w1", "s1").ok());
  ASSERT_TRUE(deploy(a, "w2", "s1").ok());
  // w2 still holds the device, so w1's restore reports it as shared and leaves the input method in
  // place.
  EXPECT_EQ(*restore(a, "w1", "s1"), (Json{{"ok", true}, {"shared", true}}));
  ASSERT_TRUE(deploy(a, "w1", "s1").ok());  // ime_restore does not close the session
  EXPECT_EQ(run(ime_release_session(*app_, "w1", "s1")), (Json{{"ok", true}, {"failed", Json::array()}}));
  EXPECT_EQ(default_ime(a), SERVICE);
  EXPECT_EQ(run(ime_release_session(*app_, "w2", "s1")), (Json{{"ok", true}, {"failed", Json::array()}}));
  EXPECT_EQ(default_ime(a), LATIN);
  // Unlike a restore, a release closes the session for good, and the same label and id cannot be
  // deployed again.
  auto reopened = deploy(a, "w1", "s1");
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error(), "键盘会话已关闭");

  // A destroyed window gives its instances back.
  ASSERT_TRUE(deploy(a, "w3", "s1").ok());
  release_window_sessions(*app_, "w3");
  // The call above returns before the restore is done, so the result is polled for up to 100 × 100
  // ms, about 10 seconds.
  for (int i = 0; i < 100 && default_ime(a) != LATIN; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(default_ime(a), LATIN);

}

TEST_F(ImeSim, OddRestoreRecords) {
  const std::string a = instance(1);
  // A nested-class id comes back exactly.
  const std::string b = instance(2);
  adb({"-s", b, "install", "-r", "-d", package(1, "com.x", ".Outer$Inner").string()});
  // The single quotes keep the device shell from expanding $Inner as a variable, which would leave
  // the id "com.x/.Outer".
  device_shell(b, "ime enable 'com.x/.Outer$Inner' && ime set 'com.x/.Outer$Inner'");
  ASSERT_EQ(default_ime(b), "com.x/.Outer$Inner");
  ASSERT_TRUE(deploy(b, "w4", "s1").ok());
  EXPECT_EQ(*restore(b, "w4", "s1"), (Json{{"ok", true}, {"current", "com.x/.Outer$Inner"}}));

  // An empty record picks an installed input method; an unsafe one changes nothing.
  ASSERT_TRUE(deploy(b, "w4", "s2").ok());
  // Changes the record behind the running session's back, so the restore has to work from what the
  // file says now.
  write_records("{\"" + b + "\": \"\"}");
  auto picked = restore(b, "w4", "s2");
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_NE((*picked)["current"], SERVICE);
  ASSERT_TRUE(deploy(b, "w4", "s3").ok());
  // The space would split the id into two words in a shell command.
  write_records("{\"" + b + "\": \"com.x/.a b\"}");
  auto unsafe = restore(b, "w4", "s3");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error(), "原输入法记录无效，未更改设备");
  EXPECT_EQ(default_ime(b), SERVICE);

  // A damaged file stops changes and stays byte-identical.
  write_records("{\"x\": ");
  auto damaged = deploy(a, "w5", "s1");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "输入法恢复记录损坏，已保留原文件");
  EXPECT_EQ(records_text(), "{\"x\": ");
}

TEST_F(ImeSim, ExitWithAHungInstanceEndsInTimeAndTheNextStartRecovers) {
  const std::string a = instance(1);
  ASSERT_TRUE(deploy(a, "w1", "s1").ok());
  knobs(a, {{"hang", true}});
  const auto started = std::chrono::steady_clock::now();
  // The hung instance never answers, so the exit restore must give up by itself. The lower bound
  // shows that it did wait for the restore, the upper one that a hang cannot hold up the exit; the
  // code 7 still reaches the app.
  run(exit_restore_task(*app_, 7));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{7});
  // The record must survive the failed restore, or the next start would not know that this device
  // needs one.
  EXPECT_NE(records_text().find(a), std::string::npos);

  // The abandoned pass ends once the instance is gone; a new instance in the slot answers like a restarted one.
  auto lock = ime_device_lock(sessions(), a);
  sim_->call("DELETE", "/instances/" + id_of(a));
  // Waits up to 40 seconds. The restarted app has a registry and locks of its own, so nothing else
  // would keep the old pass from touching the records during the recovery.
  for (int i = 0; i < 400 && lock->mutex.is_locked(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(lock->mutex.is_locked());
  ASSERT_NE(records_text().find(a), std::string::npos);
  adb({"disconnect", a});  // the adb server forgets the hung transport
  // The same slot gives the same serial, which is the key the record was saved under.
  instance(1);

  auto next_start = make_app();
  run(ime_recovery_pass(*next_start));
  EXPECT_EQ(next_start->events(), std::vector<std::string>{"ime-recovered {\"device\":\"" + a + "\"}"});
  EXPECT_EQ(records_text(), "{}");
}

}  // namespace
}  // namespace vornale
