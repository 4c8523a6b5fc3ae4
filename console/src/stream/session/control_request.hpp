#pragma once
// The in-console control request: what the relay and the video reader put on a session's control queue.
// The control writer turns each one into one or two screen-server control messages.
#include <cstdint>
#include <string>

namespace vornale {

enum class ControlKind : std::uint8_t {
  KEY = 0,
  TEXT = 1,
  TOUCH = 2,
  SCROLL = 3,
  BACK_OR_SCREEN_ON = 4,
  EXPAND_NOTIFICATION_PANEL = 5,
  EXPAND_SETTINGS_PANEL = 6,
  COLLAPSE_PANELS = 7,
  GET_CLIPBOARD = 8,
  SET_CLIPBOARD = 9,
  SET_DISPLAY_POWER = 10,
  ROTATE_DEVICE = 11,
  RESET_VIDEO = 12,
  RESET_VIDEO_SHARED = 13,
  STREAM_OPTIONS = 14,
  PRESS_HOME = 15,
  PRESS_MENU = 16,
  PRESS_APP_SWITCH = 17,
  PRESS_VOLUME_UP = 18,
  PRESS_VOLUME_DOWN = 19,
  PRESS_POWER = 20,
};

inline constexpr std::uint8_t CONTROL_KIND_COUNT = 21;

// One flat record: each kind reads only its own fields (see the comments), the rest stay zero.
struct ControlRequest {
  ControlKind kind = ControlKind::RESET_VIDEO;
  std::uint8_t action = 0;        // KEY (0 down, 1 up), TOUCH (0 down, 1 up, 2 move), BACK_OR_SCREEN_ON
  std::int32_t keycode = 0;       // KEY: Android key code
  std::uint32_t repeat = 0;       // KEY
  std::uint32_t meta_state = 0;   // KEY
  std::string text;               // owned; TEXT, SET_CLIPBOARD (UTF-8)
  std::uint16_t screen_width = 0;   // TOUCH, SCROLL (device pixels)
  std::uint16_t screen_height = 0;  // TOUCH, SCROLL
  std::int32_t x = 0;             // TOUCH, SCROLL
  std::int32_t y = 0;             // TOUCH, SCROLL
  float pressure = 0.0f;          // TOUCH
  std::uint32_t action_button = 0;  // TOUCH
  std::uint32_t buttons = 0;      // TOUCH, SCROLL
  std::uint64_t pointer_id = 0;   // TOUCH
  float h_scroll = 0.0f;          // SCROLL
  float v_scroll = 0.0f;          // SCROLL
  std::uint8_t copy_key = 0;      // GET_CLIPBOARD
  std::uint8_t paste = 0;         // SET_CLIPBOARD: 1 = paste after setting
  std::uint8_t on = 0;            // SET_DISPLAY_POWER: 1 = on
  std::uint32_t max_size = 0;     // STREAM_OPTIONS
  std::uint32_t max_fps = 0;      // STREAM_OPTIONS
  std::uint32_t video_bit_rate = 0;  // STREAM_OPTIONS

  static ControlRequest simple(ControlKind kind) {
    ControlRequest r;
    r.kind = kind;
    return r;
  }
  static ControlRequest key(std::uint8_t action, std::int32_t keycode, std::uint32_t repeat, std::uint32_t meta) {
    ControlRequest r = simple(ControlKind::KEY);
    r.action = action;
    r.keycode = keycode;
    r.repeat = repeat;
    r.meta_state = meta;
    return r;
  }
  static ControlRequest text_input(std::string text) {
    ControlRequest r = simple(ControlKind::TEXT);
    r.text = std::move(text);
    return r;
  }
  static ControlRequest stream_options(std::uint32_t max_size, std::uint32_t max_fps, std::uint32_t bit_rate) {
    ControlRequest r = simple(ControlKind::STREAM_OPTIONS);
    r.max_size = max_size;
    r.max_fps = max_fps;
    r.video_bit_rate = bit_rate;
    return r;
  }
};

}  // namespace vornale
