// The vendor service's reply body: decoded by its content type (GBK or UTF-8), then read as the vendor's JSON.
#include "commands/qlm_renew/qlm_reply.hpp"

#include <string>
#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\n');
  const std::string_view type = cut == std::string_view::npos ? std::string_view() : all.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? all : all.substr(cut + 1);
  const std::string text = qlm_decode_body(std::string(body), type);
  (void)qlm_parse_vendor_json(text);
  return 0;
}
