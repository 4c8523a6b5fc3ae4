// A phone-model pack as downloaded: a ZIP whose display.json is found and read.
#include "commands/model_display/display_json.hpp"
#include "commands/model_display/pack_zip.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto display = read_pack_display_json(bytes)) (void)read_display_json(*display);
  (void)read_display_json(bytes);
  return 0;
}
