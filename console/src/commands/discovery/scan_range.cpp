#include "commands/discovery/scan_range.hpp"

#include <arpa/inet.h>

#include <optional>

namespace vornale {

namespace {

constexpr std::size_t IPV4_TEXT_MAX = 15;
constexpr unsigned PREFIX_MAX = 255;  // the prefix is read as one byte first, then checked against 32
constexpr unsigned NARROWEST_REFUSED_PREFIX = 15;

std::optional<std::uint32_t> read_base(std::string_view text) {
  if (text.size() > IPV4_TEXT_MAX || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// An unsigned decimal number of at most 255, optionally after one "+".
std::optional<unsigned> read_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > PREFIX_MAX) return std::nullopt;
  }
  return value;
}

}  // namespace

Result<std::vector<std::uint32_t>> cidr_hosts(std::uint32_t base, unsigned prefix) {
  if (prefix > 32) return fail(SCAN_PREFIX_RANGE_TEXT);
  if (prefix <= NARROWEST_REFUSED_PREFIX) return fail(SCAN_SCOPE_TOO_LARGE_TEXT);
  const std::uint32_t host_mask = prefix == 32 ? 0 : (0xFFFFFFFFu >> prefix);
  const std::uint32_t network = base & ~host_mask;
  const std::uint32_t broadcast = base | host_mask;
  std::vector<std::uint32_t> hosts;
  if (broadcast - network < 2) return hosts;
  hosts.reserve(broadcast - network - 1);
  for (std::uint32_t ip = network + 1; ip < broadcast; ++ip) hosts.push_back(ip);
  return hosts;
}

Result<std::vector<std::uint32_t>> scan_targets(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return fail(SCAN_CIDR_FORMAT_TEXT);
  const auto base = read_base(cidr.substr(0, slash));
  if (!base) return fail(SCAN_INVALID_BASE_TEXT);
  const auto prefix = read_prefix(cidr.substr(slash + 1));
  if (!prefix) return fail(SCAN_INVALID_PREFIX_TEXT);
  return cidr_hosts(*base, *prefix);
}

std::string ipv4_text(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

}  // namespace vornale
