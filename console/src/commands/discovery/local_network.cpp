#include "commands/discovery/local_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vornale {

namespace {

// Tunnels, VPNs, bridges and virtual machines' interfaces: their ranges are not where the user's boxes are.
constexpr std::array<std::string_view, 12> SKIPPED_INTERFACE_PREFIXES = {
    "utun", "tun", "tap", "wg", "ppp", "ipsec", "gpd", "bridge", "docker", "veth", "vmnet", "vbox"};

bool skipped_interface(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(SKIPPED_INTERFACE_PREFIXES.begin(), SKIPPED_INTERFACE_PREFIXES.end(),
                     [&](std::string_view p) { return std::string_view(lower).substr(0, p.size()) == p; });
}

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12; none for any other address.
std::optional<int> private_class(std::uint32_t ip) {
  const unsigned a = ip >> 24, b = (ip >> 16) & 0xFF;
  if (a == 192 && b == 168) return 0;
  if (a == 10) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 2;
  return std::nullopt;
}

struct Candidate {
  std::string name;
  int address_class;
  std::uint32_t ip;
};

OrderedJson local_address(std::uint32_t ip) {
  const auto octet = [&](int shift) { return std::to_string((ip >> shift) & 0xFF); };
  OrderedJson a = OrderedJson::object();
  a["ip"] = octet(24) + "." + octet(16) + "." + octet(8) + "." + octet(0);
  a["cidr"] = octet(24) + "." + octet(16) + "." + octet(8) + ".0/24";
  return a;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back({i->ifa_name, ntohl(sin->sin_addr.s_addr)});
  }
  freeifaddrs(list);
  return out;
}

OrderedJson local_network_from(const std::vector<InterfaceAddress>& addresses) {
  std::vector<Candidate> candidates;
  for (const auto& a : addresses) {
    if (skipped_interface(a.name)) continue;
    if (auto c = private_class(a.ipv4)) candidates.push_back({a.name, *c, a.ipv4});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.address_class != y.address_class) return x.address_class < y.address_class;
    return x.name < y.name;  // byte order; a prefix sorts first
  });
  OrderedJson out = OrderedJson::object();
  out["preferred"] = candidates.empty() ? OrderedJson(nullptr) : local_address(candidates.front().ip);
  out["alternatives"] = OrderedJson::array();
  for (std::size_t i = 1; i < candidates.size(); ++i) out["alternatives"].push_back(local_address(candidates[i].ip));
  return out;
}

OrderedJson local_network() {
  return local_network_from(system_interface_addresses().value_or(std::vector<InterfaceAddress>{}));
}

}  // namespace vornale
