#pragma once
// The pages' event-stream relay: one streaming request through the shared client; each event block of the body
// goes to the page on the call's channel as it arrives. Resolves with null when the server ends the stream.
#include "commands/http_proxy/proxy_records.hpp"
#include "dispatch/channel.hpp"

#include <boost/asio/awaitable.hpp>

namespace vornale {

boost::asio::awaitable<Result<Json>> proxy_sse(SseRequest request, ChannelPtr on_frame);

}  // namespace vornale
