#pragma once
// The addresses a box scan probes: the range text the page sends ("192.168.1.0/24") and its host list.
// Pure: nothing here touches the network.
#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr const char* SCAN_CIDR_FORMAT_TEXT = "CIDR format must be like 192.168.1.0/24";
inline constexpr const char* SCAN_INVALID_BASE_TEXT = "invalid base IPv4 address";
inline constexpr const char* SCAN_INVALID_PREFIX_TEXT = "invalid CIDR prefix";
inline constexpr const char* SCAN_PREFIX_RANGE_TEXT = "prefix must be 0-32";
inline constexpr const char* SCAN_SCOPE_TOO_LARGE_TEXT = "scan scope is too large; use /16 or narrower";

// Host addresses (host byte order) of base/prefix in ascending order, without the network and broadcast
// addresses; /31 and /32 give none. Prefixes of 33 to 255 and of 15 or less are refused.
Result<std::vector<std::uint32_t>> cidr_hosts(std::uint32_t base, unsigned prefix);

// Reads the text exactly as received (nothing trimmed) and lists its hosts.
Result<std::vector<std::uint32_t>> scan_targets(std::string_view cidr);

// Dotted decimal.
std::string ipv4_text(std::uint32_t ip);

}  // namespace vornale
