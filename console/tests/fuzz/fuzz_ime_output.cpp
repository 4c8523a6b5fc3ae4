// What adb answers the keyboard's queries and broadcasts with: the package dump's version, the input method
// lists and the default input method, and the broadcast's result.
#include "ime/ime_broadcast.hpp"
#include "ime/ime_identity.hpp"
#include "ime/ime_queries.hpp"
#include "ime/ime_text.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)parse_ime_version(out);
  (void)parse_ime_broadcast_result(out);
  for (const std::string& line : trimmed_lines(out)) {
    (void)is_safe_ime_id(line);
    (void)is_own_ime_service(line);
  }
  const std::string current = trim_unicode_space(out);
  if (is_safe_ime_id(current)) (void)shell_quoted_ime_id(current);
  (void)split_ime_chunks(out);
  return 0;
}
