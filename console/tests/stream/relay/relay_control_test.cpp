/*
 * Follows a viewer's JSON control text from parsing to the device queues. The first tests call the
 * pure steps directly: parsing, encoding to wire bytes, cleaning the target list, scaling
 * coordinates and limiting log lines. The RelayDelivery tests then pass whole texts to
 * handle_control_text with sessions opened by hand, and look at what landed in the control queues,
 * the trace log, the restart signal and the text broadcast. Nothing empties those queues but the
 * tests themselves, so a queue's content is exactly what was delivered since the last drain.
 */
#include "stream/relay/group_fanout.hpp"
#include "stream/relay/relay_control.hpp"
#include "stream/session/control_msg.hpp"
#include "stream/session/viewer_side.hpp"

#include "relay_test_support.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

using test::eventually;

// Lower-case hex of the messages, joined by '|', so that an op that encodes to two messages
// differs from one long message.
std::string hex(const std::vector<std::vector<std::uint8_t>>& messages) {
  static constexpr char H[] = "0123456789abcdef";
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out.push_back('|');
    for (auto b : m) {
      out.push_back(H[b >> 4]);
      out.push_back(H[b & 15]);
    }
  }
  return out;
}

// Every op, as the screen server receives it (stock server; a fresh clipboard counter at 1).
TEST(RelayControl, EveryOpBecomesItsControlMessage) {
  // Numbers are big-endian. A key is type, action, then keycode, repeat and metastate in 4 bytes
  // each, so keycode 66 reads 00000042. Pressure is a 16-bit fraction: 0.5 gives 8000 and 1.0 is
  // capped at ffff. Scroll steps are divided by 16 and stored signed: -8 gives c000, and 16 is
  // capped at 7fff. Ops such as home give a key press and its release.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"key","action":1,"keycode":66,"repeat":2,"metastate":4096})", "0001000000420000000200001000"},
      {R"({"op":"key","action":256,"keycode":4})", "0000000000040000000000000000"},  // high bits dropped
      {R"({"op":"text","text":"hi"})", "01000000026869"},
      {R"({"op":"touch","action":0,"x":10,"y":20,"screenWidth":1080,"screenHeight":1920})",
       "0200ffffffffffffffff0000000a0000001404380780ffff0000000000000001"},
      {R"({"op":"touch","action":1,"pointerId":null,"x":-1,"y":2,"screenWidth":4,"screenHeight":5,"pressure":0.5,"actionButton":1,"buttons":0})",
       "0201ffffffffffffffffffffffff000000020004000580000000000100000000"},
      {R"({"op":"touch","action":2,"pointerId":7,"x":1,"y":2,"screenWidth":3,"screenHeight":4})",
       "02020000000000000007000000010000000200030004ffff0000000000000001"},
      {R"({"op":"scroll","x":5,"y":6,"screenWidth":100,"screenHeight":200,"hScroll":-8,"vScroll":16})",
       "030000000500000006006400c8c0007fff00000000"},
      {R"({"op":"back","action":0})", "0400"},
      {R"({"op":"expandNotifications"})", "05"},
      {R"({"op":"expandSettings"})", "06"},
      {R"({"op":"collapsePanels"})", "07"},
      {R"({"op":"getClipboard","copyKey":1})", "0801"},
      {R"({"op":"getClipboard"})", "0800"},
      {R"({"op":"setClipboard","paste":true,"text":"ab"})", "09000000000000000101000000026162"},
      {R"({"op":"setDisplayPower","on":false})", "0a00"},
      {R"({"op":"rotate"})", "0b"},
      {R"({"op":"resetVideo"})", "11"},
      {R"({"op":"home"})", "0000000000030000000000000000|0001000000030000000000000000"},
      {R"({"op":"menu"})", "0000000000520000000000000000|0001000000520000000000000000"},
      {R"({"op":"appSwitch"})", "0000000000bb0000000000000000|0001000000bb0000000000000000"},
      {R"({"op":"volumeUp"})", "0000000000180000000000000000|0001000000180000000000000000"},
      {R"({"op":"volumeDown"})", "0000000000190000000000000000|0001000000190000000000000000"},
      {R"({"op":"power"})", "00000000001a0000000000000000|00010000001a0000000000000000"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_control_text(text);
    // The streamed text is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw after a good parse.
    ASSERT_TRUE(std::holds_alternative<ControlInput>(parsed)) << text << " -> " << std::get<std::string>(parsed);
    const auto& request = std::get<ControlRequest>(std::get<ControlInput>(parsed).action);
    // A new counter for each row keeps the setClipboard sequence at 1 wherever that row stands in
    // the table.
    std::atomic<std::uint64_t> seq{1};
    EXPECT_EQ(hex(encode_control_request(request, false, seq)), expected) << text;
  }
}

// The hold has three answers: true to pause, false to resume, and nullopt when the text is not
// about the viewer's video and has to be handled as something else.
TEST(RelayControl, AViewersAsksAboutItsOwnVideo) {
  EXPECT_EQ(parse_video_hold(R"({"op":"pauseVideo"})"), true);
  EXPECT_EQ(parse_video_hold(R"({"op":"resumeVideo"})"), false);
  // Near misses: another op, the word inside a different field, broken JSON, and an array instead
  // of an object. Finding the word in the text is therefore not enough; the op itself must match.
  for (const char* other : {R"({"op":"resetVideo"})", R"({"op":"home","note":"pauseVideo\""})", "{not json Video\"", R"(["pauseVideo"])"}) {
    EXPECT_EQ(parse_video_hold(other), std::nullopt) << other;
  }
  EXPECT_EQ(parse_video_taken(R"({"op":"videoTaken","n":42})"), 42u);
  // The number must be present, not negative and a real JSON number; the string "4" is not
  // converted.
  for (const char* other : {R"({"op":"videoTaken"})", R"({"op":"videoTaken","n":-1})", R"({"op":"videoTaken","n":"4"})",
                            R"({"op":"home","note":"\"videoTaken\""})", R"(["videoTaken"])"}) {
    EXPECT_EQ(parse_video_taken(other), std::nullopt) << other;
  }
}

TEST(RelayControl, RefusalsAndTheirTexts) {
  // The expected text is a prefix, since a JSON error goes on with the parser's own detail. A
  // nullptr marks a text that must be accepted. When several fields are missing, one is named: the
  // touch without x and screenWidth reports x.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "JSON 解析失败: "},
      {R"([1,2])", "缺少 op 字段"},
      {R"({"op":5})", "缺少 op 字段"},
      {R"({"x":1})", "缺少 op 字段"},
      {R"({"op":"canvas"})", "未知 op: canvas"},
      {R"({"op":"keyframe"})", "未知 op: keyframe"},
      {R"({"op":"Home"})", "未知 op: Home"},
      {R"({"op":"touch","action":0,"pointerId":-2,"x":1,"y":1,"screenWidth":1,"screenHeight":1})",
       "pointerId 非法（负数仅允许 -1）"},
      {R"({"op":"touch","action":0,"pointerId":"1","x":1,"y":1,"screenWidth":1,"screenHeight":1})",
       "pointerId 非法（负数仅允许 -1）"},
      {R"({"op":"touch","action":0,"x":10.5,"y":1,"screenWidth":1,"screenHeight":1})", "缺少或非法字段: x"},
      {R"({"op":"touch","action":0,"y":1,"screenHeight":1})", "缺少或非法字段: x"},
      {R"({"op":"touch","action":-1,"x":1,"y":1,"screenWidth":1,"screenHeight":1})", "缺少或非法字段: action"},
      {R"({"op":"key","action":0})", "缺少或非法字段: keycode"},
      {R"({"op":"back"})", "缺少或非法字段: action"},
      {R"({"op":"text","text":5})", "缺少或非法字段: text"},
      {R"({"op":"setClipboard","paste":true})", "缺少或非法字段: text"},
      {R"({"op":"setDisplayPower","on":1})", "缺少或非法字段: on"},
      {R"({"op":"setDisplayPower"})", "缺少或非法字段: on"},
      {R"({"op":"resize","maxSize":"720"})", "resize 缺少 maxSize"},
      {R"({"op":"resize"})", "resize 缺少 maxSize"},
      {R"({"op":"scroll","x":1,"y":1,"screenWidth":70000,"screenHeight":1})", nullptr},  // 16 bits kept
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_control_text(text);
    if (!expected) {
      EXPECT_TRUE(std::holds_alternative<ControlInput>(parsed)) << text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::get<std::string>(parsed).rfind(expected, 0), 0u) << text << " -> " << std::get<std::string>(parsed);
  }
}

TEST(RelayControl, TargetsAreCleanedAndTouchDefaultsHold) {
  auto parsed = parse_control_text(
      R"({"op":"touch","action":0,"x":10,"y":20,"screenWidth":1080,"screenHeight":1920,"targets":["A","A",3,"o:1","B"]})");
  const auto& input = std::get<ControlInput>(parsed);
  // The second "A", the number 3 and the origin's own key are gone, and the remaining order is
  // kept. Without the last removal the origin would get its own request twice.
  EXPECT_EQ(normalize_targets("o:1", input.targets), (std::vector<std::string>{"A", "B"}));
  const auto& r = std::get<ControlRequest>(input.action);
  // A missing pointerId becomes -1, which is 64 one bits when unsigned.
  EXPECT_EQ(r.pointer_id, ~std::uint64_t{0});
  EXPECT_FLOAT_EQ(r.pressure, 1.0f);
  EXPECT_EQ(r.action_button, 0u);
  EXPECT_EQ(r.buttons, 1u);
  EXPECT_TRUE(normalize_targets("o:1", {}).empty());
}

TEST(RelayControl, ScalingToEachTarget) {
  ControlRequest tap;
  tap.kind = ControlKind::TOUCH;
  tap.x = 540;
  tap.y = 960;
  tap.screen_width = 1080;
  tap.screen_height = 1920;
  // Scaling changes the request in place, so the cases start again from a copy of tap. The result
  // tells whether anything was changed.
  ControlRequest m = tap;
  EXPECT_TRUE(scale_to_target(m, 720, 1280));
  // 540 * 720 / 1080 = 360 and 960 * 1280 / 1920 = 640. The screen size is replaced too, so
  // position and size still belong together.
  EXPECT_EQ(std::tie(m.x, m.y, m.screen_width, m.screen_height), std::make_tuple(360, 640, 720, 1280));
  m = tap;
  m.x = 1079;
  EXPECT_TRUE(scale_to_target(m, 720, 1280));
  EXPECT_EQ(m.x, 719);  // clamped to width - 1
  m = tap;
  m.x = -50;
  EXPECT_TRUE(scale_to_target(m, 720, 1280));
  // -50 scales to about -33, which lies off the screen and is held at 0.
  EXPECT_EQ(m.x, 0);
  m = tap;
  EXPECT_FALSE(scale_to_target(m, 1080, 1920));  // same size: unchanged
  EXPECT_FALSE(scale_to_target(m, 0, 0));        // size not known yet
  // A source width of 0 cannot be divided by, so the request is left alone.
  m.screen_width = 0;
  EXPECT_FALSE(scale_to_target(m, 720, 1280));
  m = tap;
  // A key has no position to scale, even if its coordinate fields are filled.
  m.kind = ControlKind::KEY;
  EXPECT_FALSE(scale_to_target(m, 720, 1280));
  m = tap;
  m.x = 1;  // 720 * 1 / 1080 = 0.667 rounds to 1; 0.5 rounds away from zero
  m.y = 3;  // 1280 * 3 / 1920 = 2
  EXPECT_TRUE(scale_to_target(m, 720, 1280));
  EXPECT_EQ(std::tie(m.x, m.y), std::make_tuple(1, 2));
}

TEST(RelayControl, LogLimitsPerOrigin) {
  // Times are passed in, so the windows are tested without sleeping.
  GroupLogLimits limits;
  const auto t0 = GroupLogLimits::Clock::now();
  using std::chrono::milliseconds;
  EXPECT_TRUE(limits.fanout_due("o", "s1", t0));
  EXPECT_FALSE(limits.fanout_due("o", "s1", t0 + milliseconds(1000)));  // same outcome within 3 s
  EXPECT_FALSE(limits.fanout_due("o", "s2", t0 + milliseconds(400)));   // a new one within 0.5 s
  // Exactly 3 s after the line at t0 is enough. The refused calls in between did not restart the
  // window, or this one would be refused as well.
  EXPECT_TRUE(limits.fanout_due("o", "s1", t0 + milliseconds(3000)));
  // A changed outcome needs just 0.5 s since the last line, which was written at 3000 ms.
  EXPECT_TRUE(limits.fanout_due("o", "s2", t0 + milliseconds(3500)));
  EXPECT_TRUE(limits.fanout_due("p", "s2", t0 + milliseconds(3500)));  // per origin
  EXPECT_TRUE(limits.fanout_due("o", "s2", t0 + milliseconds(40000)));  // old entries are swept

  // This limit is 1 s and ignores the outcome; the boundary itself counts as due.
  EXPECT_TRUE(limits.no_react_due("o", t0));
  EXPECT_FALSE(limits.no_react_due("o", t0 + milliseconds(999)));
  EXPECT_TRUE(limits.no_react_due("o", t0 + milliseconds(1000)));
}

class RelayDelivery : public ::testing::Test {
 protected:
  // Declared before the sessions, so it is destroyed after them and still captures while they are
  // torn down.
  test::TraceCapture trace_;
  test::HandFedSessions sessions_;
};

// Takes what is queued now without waiting, and leaves the queue empty. The tests call it straight
// after handle_control_text, so delivery has to be finished when that returns.
std::vector<ControlRequest> drain(DeviceSession& s) {
  std::vector<ControlRequest> out;
  while (auto r = s.control->try_recv()) out.push_back(std::move(*r));
  return out;
}

TEST_F(RelayDelivery, GroupTapReachesEveryTargetRescaled) {
  auto origin = sessions_.open("127.0.0.1:6001", 1080, 1920);
  auto small = sessions_.open("127.0.0.1:6002", 720, 1280);
  auto same = sessions_.open("127.0.0.1:6003", 1080, 1920);
  // Opened without a screen size, so there is nothing to scale to and the tap arrives with the
  // origin's coordinates.
  auto unknown = sessions_.open("127.0.0.1:6004");
  const std::string tap =
      R"({"op":"touch","action":0,"x":540,"y":960,"screenWidth":1080,"screenHeight":1920,"targets":)"
      R"(["127.0.0.1:6002","127.0.0.1:6003","127.0.0.1:6004","127.0.0.1:6009","127.0.0.1:6001"]})";
  // The list also holds 6009, which has no session, and the origin itself. The result is false all
  // the same, as it is for a missing origin or a full queue below, so false does not mean that the
  // request was delivered.
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6001", tap));

  const auto at_origin = drain(*origin);
  ASSERT_EQ(at_origin.size(), 1u);
  EXPECT_EQ(std::tie(at_origin[0].x, at_origin[0].y), std::make_tuple(540, 960));
  const auto at_small = drain(*small);
  ASSERT_EQ(at_small.size(), 1u);
  EXPECT_EQ(std::tie(at_small[0].x, at_small[0].y, at_small[0].screen_width, at_small[0].screen_height),
            std::make_tuple(360, 640, 720, 1280));
  EXPECT_EQ(drain(*same)[0].x, 540);
  EXPECT_EQ(drain(*unknown)[0].x, 540);

  auto fanout = trace_.lines_with({"lane=grp", "key=127.0.0.1:6001", "ev=fanout"});
  ASSERT_EQ(fanout.size(), 1u);
  // Five keys were listed, but the origin is not counted, which leaves 4 targets: three queued and
  // 6009 missing. Only 6002 differs in known size, hence scaled=1. The lists ql, dl and ml name
  // the queued, dropped and missing targets.
  EXPECT_NE(fanout[0].find(" op=touch targets=4 local=queued queued=3 qdrop=0 miss=1 scaled=1 "
                           "ql=127.0.0.1:6002,127.0.0.1:6003,127.0.0.1:6004 dl= ml=127.0.0.1:6009"),
            std::string::npos)
      << fanout[0];
  auto touch = trace_.lines_with({"key=127.0.0.1:6001", "ev=touch"});
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_NE(touch[0].find(" act=down targets=4 detail=act=down,pid=-1,x=540,y=960"), std::string::npos) << touch[0];

  // Nothing moved on any screen: one no_react line about 600 ms later, for all four.
  EXPECT_TRUE(eventually([&] { return !trace_.lines_with({"key=127.0.0.1:6001", "ev=no_react"}).empty(); }));
  auto no_react = trace_.lines_with({"key=127.0.0.1:6001", "ev=no_react"});
  // The four are the origin and the three queued targets; 6009 has no session to check.
  EXPECT_NE(no_react[0].find(" op=touch n=4 checked=4 all=1 "), std::string::npos) << no_react[0];

  // A move writes no touch line; a second identical fan-out within 3 s writes no fanout line.
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6001",
                                   R"({"op":"touch","action":2,"x":1,"y":1,"screenWidth":1080,"screenHeight":1920})"));
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6001", tap));
  // The two touch lines are the two taps. The move names no targets, so it cannot add a fanout
  // line either.
  EXPECT_EQ(trace_.lines_with({"key=127.0.0.1:6001", "ev=touch"}).size(), 2u);
  EXPECT_EQ(trace_.lines_with({"key=127.0.0.1:6001", "ev=fanout"}).size(), 1u);
}

TEST_F(RelayDelivery, OneTapToTwentyFourTargets) {
  auto origin = sessions_.open("127.0.0.1:7000", 1080, 1920);
  std::vector<DeviceSessionPtr> targets;
  std::string list;
  for (int i = 1; i <= 24; ++i) {
    const std::string key = "127.0.0.1:" + std::to_string(7000 + i);
    targets.push_back(sessions_.open(key, 720, 1280));
    // The first key gets just its opening quote, later ones a comma before it, so the list can be
    // placed between the JSON brackets as it is.
    list += (list.empty() ? "\"" : ",\"") + key + "\"";
  }
  EXPECT_FALSE(handle_control_text(
      sessions_.manager, "127.0.0.1:7000",
      R"({"op":"touch","action":0,"x":540,"y":960,"screenWidth":1080,"screenHeight":1920,"targets":[)" + list + "]}"));
  for (auto& t : targets) {
    const auto got = drain(*t);
    // Exactly one request per target: neither lost nor repeated across the 24 queues.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::tie(got[0].x, got[0].y), std::make_tuple(360, 640));
  }
}

TEST_F(RelayDelivery, MissingOriginIsTracedAndStillFannedOut) {
  auto target = sessions_.open("127.0.0.1:6102");
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6101", R"({"op":"home","targets":["127.0.0.1:6102"]})"));
  // Home is a single queued request; it becomes press and release only when it is encoded for the
  // wire.
  EXPECT_EQ(drain(*target).size(), 1u);
  EXPECT_EQ(trace_.lines_with({"key=127.0.0.1:6101", "ev=origin_missing op=home"}).size(), 1u);
  // The origin's own delivery is reported as missing, while the target still receives the request.
  EXPECT_EQ(trace_.lines_with({"key=127.0.0.1:6101", "ev=fanout", "local=missing"}).size(), 1u);
  // No targets: no fanout line.
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6102", R"({"op":"home","targets":[]})"));
  EXPECT_TRUE(trace_.lines_with({"key=127.0.0.1:6102", "ev=fanout"}).empty());
}

TEST_F(RelayDelivery, AFullQueueDropsAndLogsAtMostOnceASecond) {
  auto s = sessions_.open("127.0.0.1:6201");
  // Fills the queue to its last place. Nothing reads it here, so whatever follows has to be
  // dropped.
  for (std::size_t i = 0; i < CONTROL_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(send_control_or_drop(*s, ControlRequest::simple(ControlKind::ROTATE_DEVICE)));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6201", R"({"op":"back","action":0})"));
  }
  // The counter rises with each drop, also for those that write no line.
  EXPECT_EQ(s->control_drops.load(), 10u);
  auto drops = trace_.lines_with({"key=127.0.0.1:6201", "ev=ctrl_drop"});
  ASSERT_EQ(drops.size(), 1u);
  // The first drop is logged at once, so n is 1; the other nine fall within the same second.
  EXPECT_NE(drops[0].find(" n=1 op=back reason=queue_full"), std::string::npos) << drops[0];
  // Just over one second, so that the next drop may write a line again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  s->control->close();
  EXPECT_FALSE(send_control_or_drop(*s, ControlRequest::simple(ControlKind::PRESS_HOME)));
  drops = trace_.lines_with({"key=127.0.0.1:6201", "ev=ctrl_drop"});
  ASSERT_EQ(drops.size(), 2u);
  // n is the total so far, 10 + 1 = 11, not the number since the previous line. The queue is still
  // full as well, but the closed channel is the reason given.
  EXPECT_NE(drops[1].find(" n=11 op=home reason=channel_closed"), std::string::npos) << drops[1];
}

TEST_F(RelayDelivery, ResizeStoresOptionsAndRestartsOrGoesLive) {
  auto stock = sessions_.open("127.0.0.1:6301");
  auto shared = sessions_.open("127.0.0.1:6302");
  // Both flags are set by hand so that this session takes a resize live, while the stock one has
  // to restart.
  shared->shared_active = true;
  shared->stream_ready = true;
  auto restarts = stock->restart_signal->subscribe();
  // Subscribed before the resize, so that the meta text it causes is caught.
  auto meta_rx = shared->text->subscribe();

  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6301",
                                   R"({"op":"resize","maxSize":720,"maxFps":30,"targets":["127.0.0.1:6302"]})"));
  EXPECT_EQ(session_stream_options(*stock).max_size, 720u);
  EXPECT_EQ(session_stream_options(*stock).max_fps, 30u);
  // The resize names no bit rate, so the stored one stays.
  EXPECT_EQ(session_stream_options(*stock).video_bit_rate, 10000000u);  // kept
  EXPECT_EQ(stock->restart_signal->value(), 1u);                       // stock server: restart
  const auto live = drain(*shared);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].kind, ControlKind::STREAM_OPTIONS);
  // The live request carries all three options, including the bit rate that did not change.
  EXPECT_EQ(std::tie(live[0].max_size, live[0].max_fps, live[0].video_bit_rate), std::make_tuple(720u, 30u, 10000000u));
  auto got = meta_rx.try_recv();
  ASSERT_EQ(got.status, TextBroadcast::Status::ITEM);
  // Only this run of keys is compared, so the text may hold others too.
  EXPECT_NE(got.item->find(R"("maxFps":30,"maxSize":720,"type":"meta")"), std::string::npos) << *got.item;
  EXPECT_EQ(trace_.lines_with({"key=127.0.0.1:6301", "ev=resize maxSize=720 targets=1"}).size(), 1u);

  // Max size 0 on a live shared session: no live change, a restart instead.
  EXPECT_FALSE(handle_control_text(sessions_.manager, "127.0.0.1:6302", R"({"op":"resize","maxSize":0})"));
  EXPECT_TRUE(drain(*shared).empty());
  // A value of 1 also shows that the earlier live change did not restart this session; otherwise
  // it would be 2 by now.
  EXPECT_EQ(shared->restart_signal->value(), 1u);
  EXPECT_TRUE(shared->shared_disabled.load());
}

}  // namespace
}  // namespace vornale
