// The request target a page sends to the console's upload endpoint, and the Origin it comes from.
#include "commands/http_proxy/upload_ask.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  if (auto ask = read_upload_ask(target)) (void)upload_url(*ask);
  (void)upload_origin_allowed(target);
  (void)upload_token_matches(target, "0123456789abcdef0123456789abcdef");
  return 0;
}
