/*
 * Turns a viewer's JSON text into control requests or stream parameters and delivers them to
 * device sessions. handle_control_text parses the message into a ControlInput and normalizes its
 * targets, then either applies a resize to the sessions or queues the request for the connection's
 * device and fans copies out to the targets. Refusals travel back as text through the variants.
 * The two video parsers stand apart: they read a viewer's messages about its own video and touch
 * no session.
 */
#include "stream/relay/relay_control.hpp"

#include "stream/relay/group_fanout.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/session/viewer_side.hpp"
#include "stream/trace/trace.hpp"
#include "support/strict_json.hpp"

#include <limits>

namespace vornale {

namespace {

using Refusal = std::string;

std::string field_error(std::string_view key) { return "缺少或非法字段: " + std::string(key); }

// A JSON integer from 0 up, as its 64 bits (the caller narrows by dropping high bits).
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A number held as signed is accepted too once it proves not negative. Floating-point numbers
  // match neither test: 3 passes, while 3.5 and -3 give nothing.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Any JSON integer within signed 64 bits.
std::optional<std::int64_t> any_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // An unsigned value above the signed maximum would turn negative in the cast, so
    // 9223372036854775808 is refused while 9223372036854775807 passes.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<float> any_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<float>();
}

// Typed access to one message's fields. A bad required field doesn't stop the reading: it yields a
// zero or empty value and sets `error`, so a caller has to check `error` before it uses what it
// read. The object is held by reference and must outlive the reader.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}
  const Json* find(std::string_view key) const {
    const auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }
  // Required fields: the first one that is missing or of the wrong kind names the refusal.
  template <class T>
  T required_unsigned(std::string_view key) {
    const auto v = non_negative(find(key));
    if (!v) fail(key);
    return v ? static_cast<T>(*v) : T{};
  }
  std::int32_t required_integer(std::string_view key) {
    const auto v = any_integer(find(key));
    if (!v) fail(key);
    return v ? static_cast<std::int32_t>(*v) : 0;
  }
  std::string required_string(std::string_view key) {
    const Json* v = find(key);
    if (!v || !v->is_string()) {
      fail(key);
      return {};
    }
    return v->get<std::string>();
  }
  // A field of the wrong kind is treated like a missing one: the fallback is used and no refusal
  // results.
  template <class T>
  T optional_unsigned(std::string_view key, T fallback) const {
    const auto v = non_negative(find(key));
    return v ? static_cast<T>(*v) : fallback;
  }
  float optional_number(std::string_view key, float fallback) const {
    const auto v = any_number(find(key));
    return v ? *v : fallback;
  }
  bool optional_bool(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
  }
  void fail(std::string_view key) {
    // The first failure is kept, so the order of the required_ calls decides which field the
    // refusal names: with both x and y missing, a touch reports x.
    if (!error) error = field_error(key);
  }
  std::optional<std::string> error;

 private:
  const Json& obj_;
};

// Ops that need no fields. parse_op looks here before its own branches, so a name in this table
// wins over a branch of the same name.
const std::pair<std::string_view, ControlKind> SIMPLE_OPS[] = {
    {"home", ControlKind::PRESS_HOME},
    {"menu", ControlKind::PRESS_MENU},
    {"power", ControlKind::PRESS_POWER},
    {"rotate", ControlKind::ROTATE_DEVICE},
    {"volumeUp", ControlKind::PRESS_VOLUME_UP},
    {"appSwitch", ControlKind::PRESS_APP_SWITCH},
    {"resetVideo", ControlKind::RESET_VIDEO},
    {"volumeDown", ControlKind::PRESS_VOLUME_DOWN},
    {"expandSettings", ControlKind::EXPAND_SETTINGS_PANEL},
    {"collapsePanels", ControlKind::COLLAPSE_PANELS},
    {"expandNotifications", ControlKind::EXPAND_NOTIFICATION_PANEL},
};

// Builds the request for one op, or the refusal. Most branches read on past a bad field, and the
// check of f.error at the end keeps a partly filled request from leaving.
std::variant<ControlRequest, Refusal> parse_op(const std::string& op, const Json& obj) {
  Fields f(obj);
  ControlRequest r;
  for (const auto& [name, kind] : SIMPLE_OPS) {
    if (op == name) return ControlRequest::simple(kind);
  }
  if (op == "key") {
    r.kind = ControlKind::KEY;
    r.action = f.required_unsigned<std::uint8_t>("action");
    r.keycode = static_cast<std::int32_t>(f.required_unsigned<std::uint32_t>("keycode"));
    r.repeat = f.optional_unsigned<std::uint32_t>("repeat", 0);
    r.meta_state = f.optional_unsigned<std::uint32_t>("metastate", 0);
  } else if (op == "text") {
    r.kind = ControlKind::TEXT;
    r.text = f.required_string("text");
  } else if (op == "back") {
    r.kind = ControlKind::BACK_OR_SCREEN_ON;
    r.action = f.required_unsigned<std::uint8_t>("action");
  } else if (op == "touch") {
    r.kind = ControlKind::TOUCH;
    r.action = f.required_unsigned<std::uint8_t>("action");
    // The pointerId refusal below returns at once, so a bad action has to be reported here first;
    // otherwise a message with both faults would name pointerId.
    if (f.error) return *f.error;
    const Json* pid = f.find("pointerId");
    // Missing, null and -1 all select the same id, the one with all 64 bits set; any other
    // negative number is refused.
    if (!pid || pid->is_null()) {
      r.pointer_id = ~std::uint64_t{0};
    } else if (const auto u = non_negative(pid)) {
      r.pointer_id = *u;
    } else if (pid->is_number_integer() && pid->get<std::int64_t>() == -1) {
      r.pointer_id = ~std::uint64_t{0};
    } else {
      return Refusal("pointerId 非法（负数仅允许 -1）");
    }
    r.x = f.required_integer("x");
    r.y = f.required_integer("y");
    r.screen_width = f.required_unsigned<std::uint16_t>("screenWidth");
    r.screen_height = f.required_unsigned<std::uint16_t>("screenHeight");
    r.pressure = f.optional_number("pressure", 1.0f);
    r.action_button = f.optional_unsigned<std::uint32_t>("actionButton", 0);
    r.buttons = f.optional_unsigned<std::uint32_t>("buttons", 1);
  } else if (op == "scroll") {
    r.kind = ControlKind::SCROLL;
    r.x = f.required_integer("x");
    r.y = f.required_integer("y");
    r.screen_width = f.required_unsigned<std::uint16_t>("screenWidth");
    r.screen_height = f.required_unsigned<std::uint16_t>("screenHeight");
    r.h_scroll = f.optional_number("hScroll", 0.0f);
    r.v_scroll = f.optional_number("vScroll", 0.0f);
    r.buttons = f.optional_unsigned<std::uint32_t>("buttons", 0);
  } else if (op == "getClipboard") {
    r.kind = ControlKind::GET_CLIPBOARD;
    r.copy_key = f.optional_unsigned<std::uint8_t>("copyKey", 0);
  } else if (op == "setClipboard") {
    r.kind = ControlKind::SET_CLIPBOARD;
    r.paste = f.optional_bool("paste", false) ? 1 : 0;
    r.text = f.required_string("text");
  } else if (op == "setDisplayPower") {
    r.kind = ControlKind::SET_DISPLAY_POWER;
    const Json* on = f.find("on");
    if (!on || !on->is_boolean()) return Refusal("缺少或非法字段: on");
    r.on = on->get<bool>() ? 1 : 0;
  } else {
    return "未知 op: " + op;
  }
  if (f.error) return *f.error;
  return r;
}

}  // namespace

std::variant<ControlInput, std::string> parse_control_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return "JSON 解析失败: " + parsed.error();
  const Json& v = *parsed;
  ControlInput input;
  // Stays null when the JSON is not an object or has no `op`; both cases end in the same refusal
  // further down.
  const Json* op = nullptr;
  if (v.is_object()) {
    if (const auto it = v.find("op"); it != v.end()) op = &*it;
    if (const auto it = v.find("targets"); it != v.end() && it->is_array()) {
      for (const auto& e : *it) {
        // Elements that aren't strings are passed over without a refusal: ["a", 3, "b"] leaves a
        // and b.
        if (e.is_string()) input.targets.push_back(e.get<std::string>());
      }
    }
  }
  // resize is taken out before parse_op, since it yields stream parameters and no ControlRequest;
  // parse_op would refuse it as unknown.
  if (op && op->is_string() && op->get<std::string>() == "resize") {
    const auto found = v.find("maxSize");
    const auto max_size = found == v.end() ? std::nullopt : non_negative(&*found);
    if (!max_size) return std::string("resize 缺少 maxSize");
    ResizeParams p;
    p.max_size = static_cast<std::uint32_t>(*max_size);
    // A maxFps or bitRate of the wrong kind leaves its optional empty, just as a missing one does;
    // only maxSize can refuse the resize.
    if (const auto it = v.find("maxFps"); it != v.end()) {
      if (const auto n = non_negative(&*it)) p.max_fps = static_cast<std::uint32_t>(*n);
    }
    if (const auto it = v.find("bitRate"); it != v.end()) {
      if (const auto n = non_negative(&*it)) p.bit_rate = static_cast<std::uint32_t>(*n);
    }
    input.action = p;
    return input;
  }
  if (!op || !op->is_string()) return std::string("缺少 op 字段");
  auto request = parse_op(op->get<std::string>(), v);
  if (auto* refusal = std::get_if<Refusal>(&request)) return std::move(*refusal);
  input.action = std::move(std::get<ControlRequest>(request));
  return input;
}

std::optional<bool> parse_video_hold(std::string_view text) {
  // Cheap refusal first: every touch of a drag passes here.
  if (text.find("Video\"") == std::string_view::npos) return std::nullopt;
  // The quick test lets some other ops through, resetVideo for one, so the parsed op still
  // decides.
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = parsed->find("op");
  if (op == parsed->end() || !op->is_string()) return std::nullopt;
  if (*op == "pauseVideo") return true;
  if (*op == "resumeVideo") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_video_taken(std::string_view text) {
  if (text.find("\"videoTaken\"") == std::string_view::npos) return std::nullopt;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = parsed->find("op");
  if (op == parsed->end() || *op != "videoTaken") return std::nullopt;
  const auto n = parsed->find("n");
  if (n == parsed->end()) return std::nullopt;
  return non_negative(&*n);
}

// Runs one message from parsing to delivery. Only a message that can't be turned into an action
// gives the viewer a text back; a missing session or a dropped request still returns nothing.
std::optional<std::string> handle_control_text(const std::shared_ptr<SessionManager>& manager,
                                               const std::string& device_key, std::string_view text) {
  auto parsed = parse_control_text(text);
  if (auto* refusal = std::get_if<std::string>(&parsed)) return std::move(*refusal);
  ControlInput& input = std::get<ControlInput>(parsed);
  const std::vector<std::string> targets = normalize_targets(device_key, input.targets);

  if (const auto* resize = std::get_if<ResizeParams>(&input.action)) {
    stream_trace_event("grp", device_key, "resize",
                       {{"maxSize", std::to_string(resize->max_size)}, {"targets", std::to_string(targets.size())}});
    // A device without a session is passed over, here and among the targets, and the resize still
    // counts as handled.
    if (auto s = manager->find_session(device_key)) {
      apply_stream_params(*s, resize->max_size, resize->max_fps, resize->bit_rate);
    }
    for (const auto& key : targets) {
      if (auto s = manager->find_session(key)) apply_stream_params(*s, resize->max_size, resize->max_fps, resize->bit_rate);
    }
    return std::nullopt;
  }

  ControlRequest& request = std::get<ControlRequest>(input.action);
  const std::string_view kind = control_kind_name(request.kind);
  // Only touch actions 0 and 1 are traced, so the moves of a drag add no events here. The id is
  // printed as signed, which shows the all-ones id as -1.
  if (request.kind == ControlKind::TOUCH && request.action <= 1) {
    const char* act = request.action == 0 ? "down" : "up";
    stream_trace_event("grp", device_key, "touch",
                       {{"act", act},
                        {"targets", std::to_string(targets.size())},
                        {"detail", std::string("act=") + act + ",pid=" +
                                       std::to_string(static_cast<std::int64_t>(request.pointer_id)) +
                                       ",x=" + std::to_string(request.x) + ",y=" + std::to_string(request.y)}});
  }
  // The targets get copies; the origin's request is moved into its queue last.
  std::optional<ControlRequest> for_targets;
  if (!targets.empty()) for_targets = request;
  // What became of the origin's own request: `missing` without a session, `queued` when it was
  // taken, `dropped` when it was not. The fan-out gets this word and goes ahead whichever it is.
  std::string_view outcome = "missing";
  if (auto s = manager->find_session(device_key)) {
    outcome = send_control_or_drop(*s, std::move(request)) ? "queued" : "dropped";
  } else {
    stream_trace_event("grp", device_key, "origin_missing", {{"op", std::string(kind)}});
  }
  if (for_targets) fan_out_control(manager, device_key, targets, *for_targets, kind, outcome);
  return std::nullopt;
}

}  // namespace vornale
