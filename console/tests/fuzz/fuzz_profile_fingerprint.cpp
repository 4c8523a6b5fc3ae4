// A device profile's parameter text as imported or typed: its fingerprint (the JSON reader, the canonical text,
// the digest with or without device data) and the brand, model and Android version read from it.
#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/v2_param_meta.hpp"

#include <string>
#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0');
  const std::string_view custom = all.substr(0, cut);
  const std::optional<std::string> devdata =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(all.substr(cut + 1));
  (void)canonical_json_text(parse_fingerprint_json(custom));
  (void)content_fingerprint(custom, devdata);
  (void)parse_v2_param_json(custom);
  return 0;
}
