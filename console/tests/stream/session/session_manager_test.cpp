/*
 * Exercises the session registry and the viewer-side calls on its sessions, without a device. The
 * fixture's manager runs a supervisor that counts itself while alive and otherwise just waits for
 * the close signal, so tests can see how many sessions are really running. Supervisors run apart
 * from the test thread, which is why their start and end are polled for rather than asserted at
 * once. Teardown closes whatever is still registered and waits for the count to reach zero.
 */
#include "stream/session/session_manager.hpp"
#include "stream/session/viewer_side.hpp"
#include "support/runtime.hpp"
#include "support/trace_log.hpp"

#include "stream/fake_adb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vornale {
namespace {

using namespace std::chrono_literals;

// Atomic because supervisors change it while the test thread polls it.
std::atomic<int> live_supervisors{0};

// Counting in the destructor covers every way out of a supervisor, an exception included.
struct LiveMark {
  LiveMark() { ++live_supervisors; }
  ~LiveMark() { --live_supervisors; }
};

// The mark lives in the coroutine's frame, so a session counts from the moment its body starts
// running, not from the moment it is registered.
boost::asio::awaitable<void> counted_supervisor(DeviceSessionPtr s, SessionContext c,
                                                std::shared_ptr<SupervisorSignals> sig) {
  LiveMark mark;
  co_await supervise_until_closed(std::move(s), std::move(c), std::move(sig));
}

// The unreachable co_return makes this a coroutine; without it the exception would leave the call
// itself instead of arriving through the awaitable.
boost::asio::awaitable<void> failing_supervisor(DeviceSessionPtr, SessionContext, std::shared_ptr<SupervisorSignals>) {
  throw std::runtime_error("supervisor failed");
  co_return;
}

// Polls every 10 ms for up to about 5 s. The last call catches a condition that came true during
// the final sleep.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// Calls is read and written only under m, as the notifier may run on another thread.
struct Notified {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> calls;
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global, so a value left by an earlier test would spoil the counts.
    live_supervisors = 0;
    // The lambda holds its own reference to the record, which therefore outlives the fixture if a
    // session still keeps the notifier.
    notifier_ = std::make_shared<const std::function<void(const std::string&, const std::string&)>>(
        [n = notified_](const std::string& d, const std::string& m) {
          std::lock_guard l(n->m);
          n->calls.emplace_back(d, m);
        });
    manager_ = SessionManager::create("/usr/bin/adb", "/tmp/scrcpy-server", std::nullopt, notifier_, counted_supervisor);
  }
  void TearDown() override {
    // Removing returns the session to close; it may return nothing if a supervisor unregistered
    // its session after the listing was taken.
    for (const auto& j : manager_->list_stream_sessions()) {
      if (auto s = manager_->remove_session(j["device"].get<std::string>())) request_session_close(*s);
    }
    // Waiting here keeps this test's supervisors out of the next test's count.
    EXPECT_TRUE(eventually([] { return live_supervisors.load() == 0; }));
  }
  DeviceSessionPtr open(const char* port = "30000") {
    return manager_->get_or_create_session("127.0.0.2", port, StreamOptions{}, std::nullopt);
  }

  std::shared_ptr<Notified> notified_ = std::make_shared<Notified>();
  StreamErrorNotifier notifier_;
  std::shared_ptr<SessionManager> manager_;
};

TEST_F(Sessions, OneSessionPerDeviceKey) {
  auto a = open();
  auto b = open();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->device_key, "127.0.0.2:30000");
  // The port is part of the key, so another port on the same host is another session.
  EXPECT_NE(open("30100"), a);
  EXPECT_EQ(manager_->session_count(), 2u);
  EXPECT_TRUE(eventually([] { return live_supervisors.load() == 2; }));

  // Per-session connection: viewers come and go, the same session comes back.
  attach_viewer(*a);
  attach_viewer(*a);
  detach_viewer(*a);
  detach_viewer(*a);
  EXPECT_EQ(open(), a);
  // Shared connection with viewers: still the same; parked without viewers: a fresh one.
  a->shared_active = true;
  attach_viewer(*a);
  EXPECT_EQ(open(), a);
  detach_viewer(*a);
  auto fresh = open();
  EXPECT_NE(fresh, a);
  EXPECT_EQ(manager_->find_session("127.0.0.2:30000"), fresh);
}

// Each pass finds the session parked by the pass before and replaces it. The replaced one must
// also be closed, or ten supervisors would stay alive instead of one.
TEST_F(Sessions, ReopeningAParkedDeviceLeavesOneLiveSession) {
  for (int i = 0; i < 10; ++i) {
    auto s = open();
    s->shared_active = true;  // parked on the shared server with no viewer
  }
  EXPECT_TRUE(eventually([] { return live_supervisors.load() == 1; })) << live_supervisors.load();
  EXPECT_EQ(manager_->session_count(), 1u);
}

TEST_F(Sessions, CloseUnregistersOnlyItsOwnSession) {
  auto old = open();
  EXPECT_TRUE(eventually([] { return live_supervisors.load() == 1; }));
  // Subscribed before the close request, so that the closed status can be read further down.
  auto text = old->text->subscribe();
  // stream_close: the entry goes first, then the close request; a fresh viewer meanwhile gets a new session.
  ASSERT_EQ(manager_->remove_session(old->device_key), old);
  auto fresh = open();
  EXPECT_TRUE(eventually([] { return live_supervisors.load() == 2; }));
  request_session_close(*old);
  EXPECT_TRUE(eventually([] { return live_supervisors.load() == 1; }));
  // The old supervisor ended while the fresh session held the same key. Unregistering by key alone
  // would have dropped the fresh one.
  EXPECT_EQ(manager_->find_session(old->device_key), fresh);
  auto msg = text.try_recv();
  ASSERT_EQ(msg.status, TextBroadcast::Status::ITEM);
  EXPECT_EQ(*msg.item, R"({"message":null,"state":"closed","type":"status"})");

  // A session closed while registered leaves the registry when its supervisor ends.
  request_session_close(*fresh);
  EXPECT_TRUE(eventually([&] { return manager_->session_count() == 0; }));
}

// An exception must free the key just as a normal end does, or the device would be stuck with a
// session nobody runs.
TEST_F(Sessions, FailedSupervisorIsUnregistered) {
  auto m = SessionManager::create("/usr/bin/adb", "/tmp/jar", std::nullopt, notifier_, failing_supervisor);
  m->get_or_create_session("127.0.0.2", "30000", StreamOptions{}, std::nullopt);
  EXPECT_TRUE(eventually([&] { return m->session_count() == 0; }));
}

TEST_F(Sessions, ListingAndMessages) {
  EXPECT_TRUE(manager_->list_stream_sessions().empty());
  auto s = open();
  attach_viewer(*s);
  auto list = manager_->list_stream_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(),
            R"({"codec":null,"device":"127.0.0.2:30000","deviceName":"","height":0,"viewers":1,"width":0})");
  {
    // The inner scope releases the guard before the listing reads the same metadata.
    auto meta = s->metadata.lock_anyway();
    meta->codec = VideoCodec::AV1;
    meta->width = 1080;
    meta->height = 1920;
    meta->device_name = "SM-G9910";
    meta->video_config = MediaPacket{1, 2};
    meta->audio_present = true;
  }
  // The listing spells the codec Av1, while the viewer's meta message below spells it av1.
  EXPECT_EQ(manager_->list_stream_sessions()[0].dump(),
            R"({"codec":"Av1","device":"127.0.0.2:30000","deviceName":"SM-G9910","height":1920,"viewers":1,"width":1080})");
  // Size limit, frame rate and bit rate come from the session's default options, the picture size
  // from the metadata set above.
  EXPECT_EQ(viewer_meta_json(session_meta_snapshot(*s), session_stream_options(*s)),
            R"({"audioCodec":"opus","bitRate":10000000,"codec":"av1","deviceName":"SM-G9910","framing":2,"height":1920,"maxFps":60,"maxSize":1280,"type":"meta","width":1080})");

  // After a failed attempt: codec, configuration and audio flag go; name and size stay.
  clear_connection_state(*s);
  const StreamMeta after = session_meta_snapshot(*s);
  EXPECT_FALSE(after.codec);
  EXPECT_FALSE(after.video_config);
  EXPECT_FALSE(after.audio_present);
  EXPECT_EQ(after.device_name, "SM-G9910");
  EXPECT_EQ(after.width, 1080u);

  EXPECT_EQ(status_message_json("connecting", std::nullopt), R"({"message":null,"state":"connecting","type":"status"})");
  EXPECT_EQ(status_message_json("device-offline", "云机正在启动或ADB尚未就绪，自动等待上线"),
            R"({"message":"云机正在启动或ADB尚未就绪，自动等待上线","state":"device-offline","type":"status"})");

  // One report goes two ways: to the viewers as a text message, and to the notifier with the
  // device key and the bare message.
  auto text = s->text->subscribe();
  report_stream_error(*s, "adb 连接 x 失败: y");
  auto msg = text.try_recv();
  ASSERT_EQ(msg.status, TextBroadcast::Status::ITEM);
  EXPECT_EQ(*msg.item, R"({"message":"adb 连接 x 失败: y","type":"error"})");
  std::lock_guard l(notified_->m);
  EXPECT_EQ(notified_->calls, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.2:30000", "adb 连接 x 失败: y"}}));
}

TEST_F(Sessions, CapacitiesAndControlDrops) {
  auto s = open();
  EXPECT_EQ(s->video->capacity(), 256u);
  EXPECT_EQ(s->audio->capacity(), 512u);
  EXPECT_EQ(s->text->capacity(), 64u);
  EXPECT_EQ(s->control->capacity(), 128u);
  EXPECT_EQ(s->clipboard_seq->load(), 1u);

  const auto dir = std::filesystem::temp_directory_path() / ("sessions_trace_" + std::to_string(::getpid()));
  ::setenv(TRACE_DIR_ENV, dir.c_str(), 1);
  trace_log_open(dir);
  // Nothing drains the queue here, so 128 requests fill it exactly and the next one is refused
  // without waiting.
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(send_control_or_drop(*s, ControlRequest::simple(ControlKind::PRESS_HOME)));
  EXPECT_FALSE(send_control_or_drop(*s, ControlRequest::simple(ControlKind::PRESS_HOME)));
  s->control->close();
  // A closed queue refuses as well, which makes this the second drop.
  EXPECT_FALSE(send_control_or_drop(*s, ControlRequest::simple(ControlKind::PRESS_HOME)));
  const auto log = dir / TRACE_LOG_FILE;
  EXPECT_EQ(
      testing::trace_lines_with(log, {"lane=grp key=127.0.0.2:30000 ev=ctrl_drop n=1 op=home reason=queue_full"}).size(),
      1u);
  EXPECT_EQ(testing::trace_lines_with(log, {"ev=ctrl_drop"}).size(), 1u);  // the second drop is only counted
  EXPECT_EQ(s->control_drops.load(), 2u);
  // The log is closed before its directory is removed.
  trace_log_close_for_tests();
  ::unsetenv(TRACE_DIR_ENV);
  std::filesystem::remove_all(dir);
}

TEST_F(Sessions, ViewersWakeWaitersAndKeyframesAreAsked) {
  auto s = open();
  // The lambda captures the session by value, so it stays alive for as long as the waiter does.
  auto waited = boost::asio::co_spawn(
      Runtime::global().executor(), [s]() -> boost::asio::awaitable<void> { co_await wait_for_viewers(*s); },
      boost::asio::use_future);
  // Still waiting after 50 ms: with no viewer attached the waiter must not finish.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  attach_viewer(*s);  // stream not ready: the reader will ask for the keyframe
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  // The request is only noted as pending; nothing is queued until the stream is ready.
  EXPECT_TRUE(s->keyframe_pending.load());
  EXPECT_EQ(s->control->size(), 0u);

  s->stream_ready = true;
  attach_viewer(*s);  // within a second of the last request: none
  EXPECT_EQ(s->control->size(), 0u);
  *s->keyframe_request_time.lock_anyway() = DeviceSession::Clock::now() - 2s;
  // With the last request moved 2 s into the past, the one-second limit no longer holds this one
  // back.
  attach_viewer(*s);
  ASSERT_EQ(s->control->size(), 1u);
  EXPECT_EQ(s->control->try_recv()->kind, ControlKind::RESET_VIDEO);
  EXPECT_EQ(s->viewer_count.load(), 3u);

  // Three viewers attached, so the third detach is the one that leaves the session idle and stamps
  // the time.
  for (int i = 0; i < 3; ++i) detach_viewer(*s);
  EXPECT_TRUE(s->idle_since.lock_anyway()->has_value());
  // Coming back from idle records one return gap, the input of the keep-warm window.
  attach_viewer(*s);
  EXPECT_EQ(s->return_gaps.lock_anyway()->size(), 1u);
}

// The close request follows creation at once and may come before the supervisor first runs. The
// signal has to be remembered until then, or the session would stay registered.
TEST(SessionSignals, CloseBeforeTheSupervisorRunsIsNotLost) {
  auto m = SessionManager::create("/usr/bin/adb", "/tmp/jar", std::nullopt, nullptr);
  auto s = m->get_or_create_session("127.0.0.2", "30000", StreamOptions{}, std::nullopt);
  request_session_close(*s);
  EXPECT_TRUE(eventually([&] { return m->session_count() == 0; }));
  EXPECT_EQ((TunnelMode{TunnelMode::Kind::DIRECT, 27183, 27184}.text()), "Direct { video: 27183, control: 27184 }");
}

}  // namespace
}  // namespace vornale
