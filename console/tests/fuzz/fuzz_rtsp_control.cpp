// A controlling RTSP viewer's text message as the box control channel turns it into datagrams: the op, its
// points rescaled from the viewer's canvas to a fan-out target's, the pointer, swipe, key and text packets. The
// input's last eight bytes give the two canvases, each side at least 1 as the control channel keeps them.
#include "stream/rtsp/box_packets.hpp"
#include "stream/relay/rtsp_viewer_ops.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using namespace vornale;

namespace {

void packets(const Json& msg, std::uint16_t w, std::uint16_t h) {
  (void)box_pointer_packet(PointerAction::PRESS, box_point(msg, "x", "y", w, h), w, h);
  const BoxPoint p1 = box_point(msg, "x1", "y1", w, h);
  const BoxPoint p2 = box_point(msg, "x2", "y2", w, h);
  for (int i = 1; i <= BOX_SWIPE_STEPS; ++i) (void)box_pointer_packet(PointerAction::MOVE, swipe_point(p1, p2, i), w, h);
  if (const auto code = json_low16(msg, "key")) (void)box_key_packet(*code);
  if (msg.is_object()) {
    if (const auto it = msg.find("text"); it != msg.end() && it->is_string()) {
      for (const std::string_view chunk : split_box_text(it->get_ref<const std::string&>())) {
        (void)box_text_packet(chunk);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto side = [&in] { return in.ConsumeIntegralInRange<std::uint16_t>(1, 65535); };
  const auto src_w = side();
  const auto src_h = side();
  const auto dst_w = side();
  const auto dst_h = side();
  const std::string text = in.ConsumeRemainingBytesAsString();
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return 0;
  const Json& msg = parsed.value();
  std::string op;
  if (msg.is_object()) {
    if (const auto it = msg.find("op"); it != msg.end() && it->is_string()) op = it->get<std::string>();
  }
  packets(msg, src_w, src_h);
  packets(rescale_box_op(op, msg, src_w, src_h, dst_w, dst_h), dst_w, dst_h);
  return 0;
}
