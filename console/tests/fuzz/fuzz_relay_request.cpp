// The viewer relay's request target (path and query of the WebSocket upgrade).
#include "stream/relay/relay_request.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_stream_request(target);
  if (const auto* request = std::get_if<StreamRequest>(&parsed)) {
    (void)request->stream_options();
    (void)request->direct_request();
    (void)viewer_role_text(request->role);
  }
  (void)decode_query_value(target);
  return 0;
}
