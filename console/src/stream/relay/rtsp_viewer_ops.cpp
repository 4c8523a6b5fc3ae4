/*
 * Carries out a controlling viewer's text messages. handle_rtsp_text parses a message, answers
 * "canvas" and "keyframe" itself, and runs other ops on the connection's own control channel.
 * fan_out_box_op then repeats the op on each target's channel, with a copy whose points
 * rescale_box_op has fitted to that target's canvas. A channel's canvas and its ops are used under
 * that channel's lock, and one lock is released before the next is taken.
 */
#include "stream/relay/rtsp_viewer_ops.hpp"

#include "stream/relay/group_fanout.hpp"
#include "stream/relay/relay_log.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vornale {

namespace asio = boost::asio;

namespace {

bool rescaled_op(std::string_view op) {
  return op == "up" || op == "tap" || op == "move" || op == "touch" || op == "swipe";
}

void rescale_key(Json& msg, const char* key, float ratio, std::uint16_t limit) {
  const auto it = msg.find(key);
  if (it == msg.end() || !it->is_number_integer()) return;
  // Negative and fractional values stay as they are. With a ratio of 720/1080, 540 becomes 360;
  // the clamp lets a result reach the limit itself.
  if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
    const float scaled = std::round(static_cast<float>(it->get<std::uint64_t>()) * ratio);
    *it = static_cast<std::uint64_t>(std::clamp(scaled, 0.0f, static_cast<float>(limit)));
  }
}

struct Canvas {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Takes width and height under one lock, so a "canvas" message cannot change one between the two
// reads.
asio::awaitable<Canvas> read_canvas(BoxControlChannel& channel) {
  auto guard = co_await channel.lock.lock();
  co_return Canvas{channel.canvas_width, channel.canvas_height};
}

asio::awaitable<void> fan_out_box_op(const RtspViewerControl& control, std::string_view op, const Json& msg,
                                     Canvas source) {
  const auto it = msg.find("targets");
  if (it == msg.end() || !it->is_array()) co_return;
  std::vector<std::string> listed;
  for (const auto& t : *it) {
    if (t.is_string()) listed.push_back(t.get<std::string>());
  }
  std::vector<std::string> missing;
  for (const std::string& target : normalize_targets(control.identity, listed)) {
    BoxControlChannelPtr channel = BoxControlDirectory::global().last(target);
    if (!channel) {
      missing.push_back(target);
      continue;
    }
    // Held from reading the target's canvas until the op is done, so the points match the canvas
    // they were scaled for.
    auto guard = co_await channel->lock.lock();
    const Json copy = rescale_box_op(op, msg, source.width, source.height, channel->canvas_width, channel->canvas_height);
    Result<void> done = co_await run_box_op(*channel, op, copy);
    guard.release();
    // A failed target is only logged, and the remaining ones still get the op.
    if (!done) relay_log("[relay:rtsp] 扇出到 " + target + " 失败: " + done.error());
  }
  if (!missing.empty()) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ",") + m;
    relay_log("[relay:rtsp] 扇出目标不在线: " + joined);
  }
}

}  // namespace

Json rescale_box_op(std::string_view op, const Json& msg, std::uint16_t src_w, std::uint16_t src_h, std::uint16_t dst_w,
                    std::uint16_t dst_h) {
  Json copy = msg;
  // A zero source side would divide by zero, and a zero target side would press every point to 0;
  // both leave the message unscaled.
  if (!rescaled_op(op) || !copy.is_object() || src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0 ||
      (src_w == dst_w && src_h == dst_h)) {
    return copy;
  }
  const float rx = static_cast<float>(dst_w) / static_cast<float>(src_w);
  const float ry = static_cast<float>(dst_h) / static_cast<float>(src_h);
  for (const char* k : {"x", "x1", "x2"}) rescale_key(copy, k, rx, dst_w);
  for (const char* k : {"y", "y1", "y2"}) rescale_key(copy, k, ry, dst_h);
  return copy;
}

asio::awaitable<std::optional<std::string>> handle_rtsp_text(const RtspViewerControl& control, std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) co_return "JSON 解析失败: " + parsed.error();
  const Json& msg = parsed.value();
  // Stays empty for a non-object or a missing or non-string "op"; such a message goes on to the
  // control channel like any other op.
  std::string op;
  if (msg.is_object()) {
    if (const auto it = msg.find("op"); it != msg.end() && it->is_string()) op = it->get<std::string>();
  }
  if (op == "canvas") {
    const auto w = msg.find("w");
    const auto h = msg.find("h");
    const auto non_negative = [&](const Json::const_iterator& v) {
      return v != msg.end() && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0);
    };
    // Without a channel or with unusable sizes the message is dropped and no error returned. The
    // floor of 1 turns a width of 0 into 1, which keeps rescaling possible.
    if (control.channel && non_negative(w) && non_negative(h)) {
      auto guard = co_await control.channel->lock.lock();
      control.channel->canvas_width = std::max<std::uint16_t>(1, static_cast<std::uint16_t>(w->get<std::uint64_t>()));
      control.channel->canvas_height = std::max<std::uint16_t>(1, static_cast<std::uint16_t>(h->get<std::uint64_t>()));
    }
    co_return std::nullopt;
  }
  if (op == "keyframe") {
    rtsp_send_play(*control.client);
    co_return std::nullopt;
  }
  // Comes after "keyframe", which needs only the RTSP connection.
  if (!control.channel) co_return std::string("该连接没有控制通道（缺少 ctrlPort 或为 viewer）");

  const Canvas source = co_await read_canvas(*control.channel);
  std::optional<std::string> error;
  {
    // The block ends before the fan-out, so this lock is not held while waiting for a target's.
    // Two masters that target each other would otherwise wait for good.
    auto guard = co_await control.channel->lock.lock();
    Result<void> done = co_await run_box_op(*control.channel, op, msg);
    if (!done) error = done.error();
  }
  // Runs even when the op failed here; the returned error speaks for the own channel alone.
  co_await fan_out_box_op(control, op, msg, source);
  co_return error;
}

}  // namespace vornale
