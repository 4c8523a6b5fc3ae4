// adb's text replies: device states, connect results, remote sizes, target addresses.
#include "stream/adb/adb_parser.hpp"

#include <string_view>

using namespace vornale;

// Splits the input at its first NUL into an output and an error text, then runs adb's text parsers
// over them and discards their results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0');
  const std::string_view out = all.substr(0, cut);
  // The npos case is split off because npos + 1 wraps to 0, which would hand err the whole input
  // as well.
  const std::string_view err = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  if (auto state = parse_adb_state(out, err)) (void)is_stale_adb_state(*state);
  const std::string combined = adb_combined_output(out, err);
  (void)adb_connect_confirmed(combined, err);
  (void)adb_output_shows_stale_server(combined);
  (void)is_network_adb_target(out);
  (void)split_adb_target(out);
  (void)parse_remote_size(out);
  (void)parse_unsigned_decimal(out);
  (void)trim_ascii(out);
  return 0;
}
