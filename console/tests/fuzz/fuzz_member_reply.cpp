// The member service's reply: the HTTP status (first two bytes) and the body.
#include "commands/auth/account_api.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = (data[0] << 8 | data[1]) % 600;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  (void)reply_message(reply_value(body));
  (void)account_reply(status, body);
  return 0;
}
