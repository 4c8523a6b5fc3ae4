/*
 * Checks how the console picks the local address and /24 range to offer. The rules run on made-up
 * interface lists through local_network_from, so their results do not depend on the machine; the
 * real system list gets only loose checks.
 */
#include "commands/discovery/local_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace vornale {
namespace {

InterfaceAddress at(const char* name, const char* ip) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1);
  return {name, ntohl(a.s_addr)};
}

TEST(LocalNetwork, CandidateRules) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> list;
    const char* answer;
  };
  // Names are matched by lower-cased prefix, which drops even tapestry0. Of the rest, private
  // addresses are ranked by class, then by name, with eth1 before eth10. Entries equal in both
  // must keep their input order, so the sort has to be stable. The first becomes preferred and the
  // others alternatives, repeats included.
  const Case cases[] = {
      {"vbox prefix beats a better class", {at("en0", "10.0.0.5"), at("vboxnet0", "192.168.56.1")},
       R"({"preferred":{"ip":"10.0.0.5","cidr":"10.0.0.0/24"},"alternatives":[]})"},
      {"class 0 before class 2", {at("en1", "172.20.1.2"), at("en5", "192.168.1.9")},
       R"({"preferred":{"ip":"192.168.1.9","cidr":"192.168.1.0/24"},"alternatives":[{"ip":"172.20.1.2","cidr":"172.20.1.0/24"}]})"},
      {"same class by interface name", {at("en1", "192.168.2.2"), at("en0", "192.168.3.3")},
       R"({"preferred":{"ip":"192.168.3.3","cidr":"192.168.3.0/24"},"alternatives":[{"ip":"192.168.2.2","cidr":"192.168.2.0/24"}]})"},
      {"lower-cased prefixes", {at("UTUN3", "10.1.1.1"), at("tapestry0", "10.2.2.2"), at("Docker0", "172.17.0.1")},
       R"({"preferred":null,"alternatives":[]})"},
      {"172.16/12 bounds", {at("en0", "172.32.0.1"), at("en0", "172.31.255.1"), at("en0", "172.15.0.1")},
       R"({"preferred":{"ip":"172.31.255.1","cidr":"172.31.255.0/24"},"alternatives":[]})"},
      {"not private", {at("lo", "127.0.0.1"), at("en0", "169.254.1.1"), at("en0", "8.8.8.8")},
       R"({"preferred":null,"alternatives":[]})"},
      {"prefix name first, same name keeps system order, no dedupe",
       {at("eth10", "10.0.1.1"), at("eth1", "10.0.2.2"), at("eth1", "10.0.2.3"), at("eth1", "10.0.2.2")},
       R"({"preferred":{"ip":"10.0.2.2","cidr":"10.0.2.0/24"},"alternatives":[{"ip":"10.0.2.3","cidr":"10.0.2.0/24"},)"
       R"({"ip":"10.0.2.2","cidr":"10.0.2.0/24"},{"ip":"10.0.1.1","cidr":"10.0.1.0/24"}]})"},
      {"empty list", {}, R"({"preferred":null,"alternatives":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_network_from(c.list).dump(), c.answer);
  }
}

TEST(LocalNetwork, SystemListIsReadable) {
  auto list = system_interface_addresses();
  ASSERT_TRUE(list.has_value());
  bool loopback = false;
  for (const auto& a : *list) loopback = loopback || a.ipv4 == 0x7F000001;
  EXPECT_TRUE(loopback);
  const OrderedJson answer = local_network();
  // Only the shape is checked, since preferred may be null on a machine without a private address.
  EXPECT_TRUE(answer.contains("preferred") && answer["alternatives"].is_array());
}

}  // namespace
}  // namespace vornale
