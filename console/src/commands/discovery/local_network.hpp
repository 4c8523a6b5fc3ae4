#pragma once
// The computer's own private IPv4 addresses as candidate ranges for a box scan: one preferred, the others as
// alternatives. The rules work on a given interface list; only local_network() reads the system's.
#include "dispatch/ordered_reply.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// One IPv4 address of one interface, as the system lists them (address in host byte order).
struct InterfaceAddress {
  std::string name;
  std::uint32_t ipv4 = 0;
};

// The system's IPv4 interface addresses (getifaddrs); none when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> system_interface_addresses();

// {preferred: {ip, cidr} | null, alternatives: [{ip, cidr}]} for the given list.
OrderedJson local_network_from(const std::vector<InterfaceAddress>& addresses);

// The same for the system's list; an unreadable list gives no candidates.
OrderedJson local_network();

}  // namespace vornale
