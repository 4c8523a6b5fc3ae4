#pragma once
// Reading adb's texts: get-state output, connect output, the remote size answer, targets. Parsing only;
// running adb is adb.hpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

// The first line of standard output that is exactly one of adb's connection-state words. This adb reports
// an offline or unauthorized transport only on standard error ("error: device offline"), so those two lines
// are read as their states too; a bare state word on standard error still counts as none.
std::optional<std::string> parse_adb_state(std::string_view out, std::string_view err);

bool is_stale_adb_state(std::string_view state);  // "offline" or "unauthorized"

// Standard output then standard error, with no separator, trimmed of surrounding white space.
std::string adb_combined_output(std::string_view out, std::string_view err);

// Whether some line of the (untrimmed) combined text reads "connected to <target>" or
// "already connected to <target>".
bool adb_connect_confirmed(std::string_view combined, std::string_view target);

// Whether a failed connect's output shows a stale adb server: one of the known phrases, and no
// "connection refused".
bool adb_output_shows_stale_server(std::string_view msg);

// False for the loopback hosts localhost, 127.0.0.1, ::1 and 0.0.0.0 (brackets stripped), else true.
bool is_network_adb_target(std::string_view target);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// Split at the last ":"; none without one.
std::optional<HostPort> split_adb_target(std::string_view target);

// The answer of "wc -c < path 2>/dev/null || echo NOJAR": missing, a size, or neither.
struct RemoteSize {
  enum class Kind { MISSING, SIZE, UNREADABLE };
  Kind kind;
  std::uint64_t size = 0;
};
RemoteSize parse_remote_size(std::string_view out);

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

std::string_view trim_ascii(std::string_view s);

}  // namespace vornale
