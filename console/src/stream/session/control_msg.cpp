/*
 * Turns one control request into the big-endian bytes of zero, one or two screen-server messages.
 * The span overload does the work: a cursor over the caller's buffer appends the fields in wire
 * order, and the end offset is recorded after each message, so a second message continues where
 * the first stopped. Texts are cut on a character boundary, and pressures and scroll amounts
 * become 16-bit fixed point on the way. The vector overload runs the same encoder on a scratch
 * buffer and slices it at those offsets. The one state that outlives a call is the caller's
 * clipboard counter.
 */
#include "stream/session/control_msg.hpp"

#include <cassert>
#include <cmath>
#include <cstring>

namespace vornale {

namespace {

// Big-endian cursor without bounds checks: it relies on the buffer holding CONTROL_MSG_MAX_SIZE
// bytes and on texts being cut to their limit before bytes() copies them.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out, std::size_t at) : out_(out), at_(at) {}
  void u8(std::uint8_t v) { out_[at_++] = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(std::string_view s) {
    std::memcpy(out_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }
  std::size_t at() const { return at_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_;
};

// Appends 14 bytes (1 + 1 + 4 + 4 + 4). Recording the end is left to the caller, because a press
// writes two of these.
void key_message(Writer& w, std::uint8_t action, std::int32_t keycode, std::uint32_t repeat, std::uint32_t meta) {
  w.u8(static_cast<std::uint8_t>(ControlMsgType::INJECT_KEYCODE));
  w.u8(action);
  w.u32(static_cast<std::uint32_t>(keycode));
  w.u32(repeat);
  w.u32(meta);
}

// Android key codes. The encoder asks only for the six press kinds, so the -1 does not reach the
// wire.
std::int32_t press_keycode(ControlKind kind) {
  switch (kind) {
    case ControlKind::PRESS_HOME: return 3;
    case ControlKind::PRESS_MENU: return 82;
    case ControlKind::PRESS_APP_SWITCH: return 187;
    case ControlKind::PRESS_VOLUME_UP: return 24;
    case ControlKind::PRESS_VOLUME_DOWN: return 25;
    case ControlKind::PRESS_POWER: return 26;
    default: return -1;
  }
}

}  // namespace

std::size_t utf8_truncation_index(std::string_view text, std::size_t max_len) {
  if (text.size() <= max_len) return text.size();
  // text is longer than max_len here, so text[len] is in range. Example: "aé" is 61 C3 A9; with
  // max_len 2, text[2] = A9 is a continuation byte, text[1] = C3 is not, and the result is 1.
  std::size_t len = max_len;
  // Step back while the first byte left out is a continuation byte (10xxxxxx).
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  return len;
}

std::uint16_t touch_pressure_fixed(float pressure) {
  // NaN needs its own test: it fails both range comparisons and would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(pressure) || pressure <= 0.0f) return 0;
  // 1.0 (and above) is the only value written 0xFFFF; anything below 1.0 stays below it.
  if (pressure >= 1.0f) return 0xFFFF;
  const double scaled = static_cast<double>(pressure) * 65536.0;
  // The largest float below 1.0 scales to about 65535.996, which would truncate to 0xFFFF; the cap
  // keeps that value for full pressure. 0.5 gives 32768 (0x8000).
  if (scaled >= 65534.0) return 0xFFFE;
  return static_cast<std::uint16_t>(scaled);
}

// Maps -16..16 onto the signed 16-bit range and clamps what lies outside. An amount of 1 gives 1 /
// 16 * 32768 = 2048; -16 gives -32768, which fits, while 16 gives 32768, which does not and
// becomes 0x7FFF.
std::int16_t scroll_amount_fixed(float amount) {
  if (std::isnan(amount)) return 0;
  double v = static_cast<double>(amount) / 16.0;
  if (v > 1.0) v = 1.0;
  if (v < -1.0) v = -1.0;
  const double scaled = std::trunc(v * 32768.0);
  if (scaled > 32766.0) return 0x7FFF;
  return static_cast<std::int16_t>(scaled);
}

EncodedMessages encode_control_request(const ControlRequest& r, bool shared,
                                       std::atomic<std::uint64_t>& clipboard_seq, std::span<std::uint8_t> out) {
  assert(out.size() >= CONTROL_MSG_MAX_SIZE);  // the caller's buffer must hold the largest message
  EncodedMessages done;
  Writer w(out, 0);
  // end has room for two offsets, so no kind may call this more than twice.
  const auto finish = [&] { done.end[done.count++] = w.at(); };
  const auto type = [&](ControlMsgType t) { w.u8(static_cast<std::uint8_t>(t)); };

  switch (r.kind) {
    case ControlKind::KEY:
      key_message(w, r.action, r.keycode, r.repeat, r.meta_state);
      finish();
      break;
    case ControlKind::TEXT: {
      // Cut before the length is written, so that the length prefix and the copied bytes agree.
      const std::string_view text(r.text.data(), utf8_truncation_index(r.text, INJECT_TEXT_MAX_LENGTH));
      type(ControlMsgType::INJECT_TEXT);
      w.u32(static_cast<std::uint32_t>(text.size()));
      w.bytes(text);
      finish();
      break;
    }
    case ControlKind::TOUCH:
      type(ControlMsgType::INJECT_TOUCH_EVENT);
      w.u8(r.action);
      w.u64(r.pointer_id);
      // Negative coordinates go out as their two's complement bits.
      w.u32(static_cast<std::uint32_t>(r.x));
      w.u32(static_cast<std::uint32_t>(r.y));
      w.u16(r.screen_width);
      w.u16(r.screen_height);
      w.u16(touch_pressure_fixed(r.pressure));
      w.u32(r.action_button);
      w.u32(r.buttons);
      finish();
      break;
    case ControlKind::SCROLL:
      type(ControlMsgType::INJECT_SCROLL_EVENT);
      w.u32(static_cast<std::uint32_t>(r.x));
      w.u32(static_cast<std::uint32_t>(r.y));
      w.u16(r.screen_width);
      w.u16(r.screen_height);
      // The cast keeps the sign bits: an amount of -1 gives -2048, sent as 0xF800.
      w.u16(static_cast<std::uint16_t>(scroll_amount_fixed(r.h_scroll)));
      w.u16(static_cast<std::uint16_t>(scroll_amount_fixed(r.v_scroll)));
      w.u32(r.buttons);
      finish();
      break;
    case ControlKind::BACK_OR_SCREEN_ON:
      type(ControlMsgType::BACK_OR_SCREEN_ON);
      w.u8(r.action);
      finish();
      break;
    case ControlKind::EXPAND_NOTIFICATION_PANEL:
      type(ControlMsgType::EXPAND_NOTIFICATION_PANEL);
      finish();
      break;
    case ControlKind::EXPAND_SETTINGS_PANEL:
      type(ControlMsgType::EXPAND_SETTINGS_PANEL);
      finish();
      break;
    case ControlKind::COLLAPSE_PANELS:
      type(ControlMsgType::COLLAPSE_PANELS);
      finish();
      break;
    case ControlKind::GET_CLIPBOARD:
      type(ControlMsgType::GET_CLIPBOARD);
      w.u8(r.copy_key);
      finish();
      break;
    case ControlKind::SET_CLIPBOARD: {
      // A text cut at this limit fills the buffer exactly: 14 + 262130 = 262144.
      const std::string_view text(r.text.data(), utf8_truncation_index(r.text, CLIPBOARD_TEXT_MAX_LENGTH));
      type(ControlMsgType::SET_CLIPBOARD);
      // fetch_add returns the value before the increment, so a counter at 1 numbers this message
      // 1, and writers sharing the counter do not repeat a number.
      w.u64(clipboard_seq.fetch_add(1));
      w.u8(r.paste);
      w.u32(static_cast<std::uint32_t>(text.size()));
      w.bytes(text);
      finish();
      break;
    }
    case ControlKind::SET_DISPLAY_POWER:
      type(ControlMsgType::SET_DISPLAY_POWER);
      w.u8(r.on);
      finish();
      break;
    case ControlKind::ROTATE_DEVICE:
      type(ControlMsgType::ROTATE_DEVICE);
      finish();
      break;
    case ControlKind::RESET_VIDEO:
      type(ControlMsgType::RESET_VIDEO);
      finish();
      break;
    case ControlKind::RESET_VIDEO_SHARED:
      if (!shared) break;  // a stock server does not know this type
      type(ControlMsgType::RESET_VIDEO_SHARED);
      finish();
      break;
    case ControlKind::STREAM_OPTIONS:
      // Leaves count at 0, which tells the caller there is nothing to send.
      if (!shared) break;
      type(ControlMsgType::STREAM_OPTIONS);
      // Only the low 16 bits are sent, so size and frame rate must not exceed 65535.
      w.u16(static_cast<std::uint16_t>(r.max_size));
      w.u16(static_cast<std::uint16_t>(r.max_fps));
      w.u32(r.video_bit_rate);
      finish();
      // A second message in the same buffer: the options end at 9, this one at 10.
      type(ControlMsgType::RESET_VIDEO);
      finish();
      break;
    case ControlKind::PRESS_HOME:
    case ControlKind::PRESS_MENU:
    case ControlKind::PRESS_APP_SWITCH:
    case ControlKind::PRESS_VOLUME_UP:
    case ControlKind::PRESS_VOLUME_DOWN:
    case ControlKind::PRESS_POWER: {
      const std::int32_t keycode = press_keycode(r.kind);
      // Action 0 is down and 1 is up; the two messages end at 14 and 28.
      key_message(w, 0, keycode, 0, 0);
      finish();
      key_message(w, 1, keycode, 0, 0);
      finish();
      break;
    }
  }
  return done;
}

std::vector<std::vector<std::uint8_t>> encode_control_request(const ControlRequest& request, bool shared,
                                                              std::atomic<std::uint64_t>& clipboard_seq) {
  std::vector<std::uint8_t> buf(CONTROL_MSG_MAX_SIZE);
  const EncodedMessages m = encode_control_request(request, shared, clipboard_seq, buf);
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t begin = 0;
  // Each message runs from the previous end to its own; a count of 0 gives an empty result.
  for (std::size_t i = 0; i < m.count; ++i) {
    out.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(begin), buf.begin() + static_cast<std::ptrdiff_t>(m.end[i]));
    begin = m.end[i];
  }
  return out;
}

}  // namespace vornale
