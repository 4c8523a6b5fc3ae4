// The strict JSON reader on any text: a value or an error, never a crash.
#include "support/strict_json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vornale::parse_json_strict(text);
  if (parsed) {
    (void)vornale::describe_json_value(*parsed);
    (void)parsed->dump();
  }
  return 0;
}
