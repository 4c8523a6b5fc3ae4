#pragma once
// A controlling RTSP viewer's text messages: "canvas" sizes its control channel, "keyframe" asks the box for a
// key frame, every other op goes to the box control channel and is repeated on the channels of the message's
// "targets", its points rescaled to each target's canvas.
#include "stream/rtsp/box_control_directory.hpp"
#include "stream/rtsp/rtsp_client.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct RtspViewerControl {
  RtspClientPtr client;
  BoxControlChannelPtr channel;  // none: the connection has no control
  std::string identity;          // empty without one
};

// The op's error text, or none. Fan-out lines go to standard error here.
boost::asio::awaitable<std::optional<std::string>> handle_rtsp_text(const RtspViewerControl& control,
                                                                    std::string_view text);

// A copy of a touch-like message rescaled from one canvas to another (other ops and equal canvases unchanged).
Json rescale_box_op(std::string_view op, const Json& msg, std::uint16_t src_w, std::uint16_t src_h, std::uint16_t dst_w,
                    std::uint16_t dst_h);

}  // namespace vornale
