#pragma once
// A relay viewer on the RTSP road: no device session; the picture comes from the box's RTSP server through a
// connection shared by every viewer of that box stream, and a controlling viewer's input goes to the box's UDP
// control service (and, through "targets", to other controlling RTSP viewers' instances).
#include "stream/relay/relay_output.hpp"
#include "stream/relay/relay_request.hpp"
#include "stream/rtsp/rtsp_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vornale {

class SessionManager;

inline constexpr std::chrono::seconds RTSP_CONNECT_TIMEOUT{8};

// Serves the connection to its end (the session manager is not used on this road).
boost::asio::awaitable<void> handle_rtsp_viewer(std::shared_ptr<RelaySocket> ws, const StreamRequest& request,
                                                std::shared_ptr<SessionManager> manager);

// Access units of the shared connection to the viewer's queue; the first one completes the trace summary.
boost::asio::awaitable<void> forward_rtsp_video(AccessUnitBroadcast::Receiver frames, TraceSpanPtr span,
                                                OutgoingSender out);

}  // namespace vornale
