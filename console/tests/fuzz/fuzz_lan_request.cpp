// The head a box sends to the LAN file server when it fetches a package.
#include "commands/cloud_drive/lan_request.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lan_request_target(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
