// The bridge's reply lines as the console reads them (at most BRIDGE_REPLY_MAX bytes before the line feed).
#include "stream/bridge/bridge_client.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.size() > BRIDGE_REPLY_MAX) return 0;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  (void)bridge_ping_reply_ok(line);
  if (auto kind = bridge_open_reply(line)) {
    (void)kind->text();
    (void)kind->trace_value();
  }
  (void)bridge_version_ok(line);
  (void)direct_host(line);
  return 0;
}
