// A viewer's control message (a WebSocket text frame) as the relay reads it.
#include "stream/relay/relay_control.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)parse_control_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
