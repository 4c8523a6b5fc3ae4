#include "stream/session/control_msg.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace vornale {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Bytes>;

ControlRequest touch(std::uint8_t action, float pressure) {
  ControlRequest r = ControlRequest::simple(ControlKind::TOUCH);
  r.action = action;
  r.pointer_id = 0x1234567887654321ULL;
  r.x = 100;
  r.y = 200;
  r.screen_width = 1080;
  r.screen_height = 1920;
  r.pressure = pressure;
  r.action_button = 1;
  r.buttons = 1;
  return r;
}

ControlRequest scroll(float h, float v) {
  ControlRequest r = ControlRequest::simple(ControlKind::SCROLL);
  r.x = 260;
  r.y = 1026;
  r.screen_width = 1080;
  r.screen_height = 1920;
  r.h_scroll = h;
  r.v_scroll = v;
  r.buttons = 1;
  return r;
}

ControlRequest with(ControlKind kind, void (*set)(ControlRequest&)) {
  ControlRequest r = ControlRequest::simple(kind);
  set(r);
  return r;
}

Bytes press(std::uint8_t keycode, std::uint8_t action) {
  return {0x00, action, 0x00, 0x00, 0x00, keycode, 0, 0, 0, 0, 0, 0, 0, 0};
}

struct Case {
  const char* name;
  ControlRequest request;
  bool shared;
  Messages messages;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"0 key up ENTER", ControlRequest::key(1, 66, 5, 0x41), false,
       {{0x00,                     // inject key code
         0x01,                     // action: up
         0x00, 0x00, 0x00, 0x42,   // keycode: ENTER
         0x00, 0x00, 0x00, 0x05,   // repeat
         0x00, 0x00, 0x00, 0x41}}},  // meta state
      {"1 text", ControlRequest::text_input("hello, world!"), false,
       {{0x01,                    // inject text
         0x00, 0x00, 0x00, 0x0d,  // length
         'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'}}},
      {"2 touch down", touch(0, 1.0f), false,
       {{0x02,                                            // inject touch
         0x00,                                            // action: down
         0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21,  // pointer id
         0x00, 0x00, 0x00, 0x64,                          // x = 100
         0x00, 0x00, 0x00, 0xc8,                          // y = 200
         0x04, 0x38,                                      // width 1080
         0x07, 0x80,                                      // height 1920
         0xff, 0xff,                                      // pressure 1.0
         0x00, 0x00, 0x00, 0x01,                          // action button: primary
         0x00, 0x00, 0x00, 0x01}}},                       // buttons: primary
      {"2 touch move half pressure", touch(2, 0.5f), false,
       {{0x02, 0x02, 0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00,
         0x00, 0xc8, 0x04, 0x38, 0x07, 0x80,
         0x80, 0x00,  // pressure 0.5
         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}}},
      {"3 scroll +16/-16", scroll(16.0f, -16.0f), false,
       {{0x03,                    // inject scroll
         0x00, 0x00, 0x01, 0x04,  // x = 260
         0x00, 0x00, 0x04, 0x02,  // y = 1026
         0x04, 0x38, 0x07, 0x80,  // 1080 x 1920
         0x7f, 0xff,              // horizontal +16 -> 1.0
         0x80, 0x00,              // vertical -16 -> -1.0
         0x00, 0x00, 0x00, 0x01}}},
      {"3 scroll 8", scroll(8.0f, 0.0f), false,
       {{0x03, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x04, 0x02, 0x04, 0x38, 0x07, 0x80,
         0x40, 0x00,  // 8 -> 0.5
         0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}},
      {"4 back or screen on", with(ControlKind::BACK_OR_SCREEN_ON, [](ControlRequest& r) { r.action = 1; }), false,
       {{0x04, 0x01}}},
      {"5 expand notifications", ControlRequest::simple(ControlKind::EXPAND_NOTIFICATION_PANEL), false, {{0x05}}},
      {"6 expand settings", ControlRequest::simple(ControlKind::EXPAND_SETTINGS_PANEL), false, {{0x06}}},
      {"7 collapse panels", ControlRequest::simple(ControlKind::COLLAPSE_PANELS), false, {{0x07}}},
      {"8 get clipboard", with(ControlKind::GET_CLIPBOARD, [](ControlRequest& r) { r.copy_key = 1; }), false,
       {{0x08, 0x01}}},
      {"9 set clipboard", with(ControlKind::SET_CLIPBOARD, [](ControlRequest& r) { r.paste = 1; r.text = "hi"; }),
       false,
       {{0x09,                                            // set clipboard
         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // sequence 1
         0x01,                                            // paste
         0x00, 0x00, 0x00, 0x02,                          // length
         'h', 'i'}}},
      {"10 display power", with(ControlKind::SET_DISPLAY_POWER, [](ControlRequest& r) { r.on = 1; }), false,
       {{0x0a, 0x01}}},
      {"11 rotate", ControlRequest::simple(ControlKind::ROTATE_DEVICE), false, {{0x0b}}},
      {"12 reset video", ControlRequest::simple(ControlKind::RESET_VIDEO), false, {{0x11}}},
      {"13 shared reset on shared", ControlRequest::simple(ControlKind::RESET_VIDEO_SHARED), true, {{0x17}}},
      {"13 shared reset on stock", ControlRequest::simple(ControlKind::RESET_VIDEO_SHARED), false, {}},
      {"14 stream options on shared", ControlRequest::stream_options(1280, 60, 8000000), true,
       {{0x1a,                    // stream options
         0x05, 0x00,              // max size 1280
         0x00, 0x3c,              // max fps 60
         0x00, 0x7a, 0x12, 0x00},  // bit rate 8000000
        {0x11}}},                  // then reset video
      {"14 stream options on stock", ControlRequest::stream_options(1280, 60, 8000000), false, {}},
      {"15 home", ControlRequest::simple(ControlKind::PRESS_HOME), false, {press(3, 0), press(3, 1)}},
      {"16 menu", ControlRequest::simple(ControlKind::PRESS_MENU), false, {press(82, 0), press(82, 1)}},
      {"17 app switch", ControlRequest::simple(ControlKind::PRESS_APP_SWITCH), false, {press(187, 0), press(187, 1)}},
      {"18 volume up", ControlRequest::simple(ControlKind::PRESS_VOLUME_UP), false, {press(24, 0), press(24, 1)}},
      {"19 volume down", ControlRequest::simple(ControlKind::PRESS_VOLUME_DOWN), false, {press(25, 0), press(25, 1)}},
      {"20 power", ControlRequest::simple(ControlKind::PRESS_POWER), false, {press(26, 0), press(26, 1)}},
  };
  return all;
}

TEST(ControlEncoding, EveryRequestKindIsByteExact) {
  bool seen[CONTROL_KIND_COUNT] = {};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> seq{1};
    EXPECT_EQ(encode_control_request(c.request, c.shared, seq), c.messages);
    seen[static_cast<int>(c.request.kind)] = true;
  }
  for (int k = 0; k < CONTROL_KIND_COUNT; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " has no case";
}

TEST(ControlEncoding, HomeIsTheDocumentedTwentyEightBytes) {
  std::atomic<std::uint64_t> seq{1};
  const auto m = encode_control_request(ControlRequest::simple(ControlKind::PRESS_HOME), false, seq);
  Bytes all;
  for (const auto& msg : m) all.insert(all.end(), msg.begin(), msg.end());
  EXPECT_EQ(all, (Bytes{0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ControlEncoding, ClipboardSequenceRunsAcrossRequests) {
  std::atomic<std::uint64_t> seq{1};
  ControlRequest r = ControlRequest::simple(ControlKind::SET_CLIPBOARD);
  for (std::uint8_t want = 1; want <= 3; ++want) {
    const auto m = encode_control_request(r, false, seq);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][8], want);
  }
  EXPECT_EQ(seq.load(), 4u);
}

TEST(ControlEncoding, TextIsCutOnCharacterBoundaries) {
  struct TextCase {
    const char* name;
    ControlKind kind;
    std::string text;
    std::size_t want_len;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::vector<TextCase> text_cases = {
      {"301 ascii", ControlKind::TEXT, std::string(301, 'a'), 300},
      {"300 ascii", ControlKind::TEXT, std::string(300, 'a'), 300},
      {"3-byte char across 300", ControlKind::TEXT, std::string(298, 'a') + euro, 298},
      {"3-byte char ending at 300", ControlKind::TEXT, std::string(297, 'a') + euro + "b", 300},
      {"clipboard over limit", ControlKind::SET_CLIPBOARD, std::string(262131, 'c'), 262130},
      {"clipboard 4-byte char across limit", ControlKind::SET_CLIPBOARD,
       std::string(262128, 'c') + "\xF0\x9F\x98\x80", 262128},
  };
  for (const auto& c : text_cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> seq{1};
    ControlRequest r = ControlRequest::simple(c.kind);
    r.text = c.text;
    const auto m = encode_control_request(r, false, seq);
    ASSERT_EQ(m.size(), 1u);
    const std::size_t header = c.kind == ControlKind::TEXT ? 5 : 14;
    ASSERT_EQ(m[0].size(), header + c.want_len);
    const std::size_t len_at = header - 4;
    const std::uint32_t len = (std::uint32_t{m[0][len_at]} << 24) | (m[0][len_at + 1] << 16) |
                              (m[0][len_at + 2] << 8) | m[0][len_at + 3];
    EXPECT_EQ(len, c.want_len);
    EXPECT_EQ(std::string(m[0].begin() + static_cast<long>(header), m[0].end()), c.text.substr(0, c.want_len));
  }
}

TEST(ControlEncoding, FixedPointEdges) {
  struct FixedCase {
    float in;
    std::uint16_t pressure;
    std::int16_t scroll;
  };
  for (const FixedCase c : {FixedCase{0.0f, 0, 0}, FixedCase{-1.0f, 0, -2048}, FixedCase{2.0f, 0xFFFF, 4096},
                            FixedCase{NAN, 0, 0}, FixedCase{1000.0f, 0xFFFF, 0x7FFF}, FixedCase{-1000.0f, 0, -32768}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(touch_pressure_fixed(c.in), c.pressure);
    EXPECT_EQ(scroll_amount_fixed(c.in), c.scroll);
  }
  // Only 1.0 itself reaches 0xFFFF: values just below it stay below.
  for (const auto& [in, want] : std::vector<std::pair<float, std::uint16_t>>{
           {1.0f, 0xFFFF}, {std::nextafter(1.0f, 0.0f), 0xFFFE}, {0.99999f, 0xFFFE}, {0.9999f, 0xFFF9}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(touch_pressure_fixed(in), want);
  }
}

}  // namespace
}  // namespace vornale
