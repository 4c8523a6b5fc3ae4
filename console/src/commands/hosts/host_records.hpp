#pragma once
// The directory of the user's boxes (table cloud_hosts) and the host ports of one instance's services.
#include "db/alias_db.hpp"
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr const char* HOST_ID_REQUIRED_TEXT = "id is required";
inline constexpr const char* HOST_NAME_REQUIRED_TEXT = "name is required";
inline constexpr const char* HOST_INVALID_IP_PREFIX = "invalid ip: ";
inline constexpr const char* HOST_INVALID_PORT_PREFIX = "invalid port: ";

// One box as the page sends it: {id, name, ip, port, deviceId?} or the same values as an array.
struct HostConfig {
  std::string id;
  std::string name;
  std::string ip;  // as received, surrounding white space included
  std::int64_t port = 0;
  std::optional<std::string> device_id;
};

template <>
struct JsonRead<HostConfig> {
  static Result<HostConfig> read(const Json& v);
};

// A literal IPv4 or IPv6 address as inet_pton reads it: no leading zeros, brackets, zone or port.
bool is_ip_literal(std::string_view text);

// [{label, containerPort, hostPort}]: nine rows, or eleven with the direct-mode ports.
OrderedJson calc_host_ports(std::int64_t index, bool with_direct);

Result<OrderedJson> list_hosts(AliasDb& db);
Result<void> upsert_host(AliasDb& db, const HostConfig& host);
Result<void> delete_host(AliasDb& db, const std::string& id);

}  // namespace vornale
