#include "commands/hosts/host_records.hpp"

#include "db/row_read.hpp"
#include "db/text_trim.hpp"
#include "support/record_fields.hpp"

#include <arpa/inet.h>

#include <array>

namespace vornale {

namespace {

struct ContainerPortRule {
  const char* container_port;
  const char* label;
  int offset;
};

constexpr std::size_t ALWAYS_RULES = 9;
constexpr std::array<ContainerPortRule, 11> CONTAINER_PORT_RULES = {{
    {"5555/tcp", "ADB", 0},
    {"9082/tcp", "API", 1},
    {"9083/tcp", "RPA", 2},
    {"10000/tcp", "投屏 TCP", 3},
    {"10001/udp", "控制 UDP", 4},
    {"10006/tcp", "摄像头 TCP", 5},
    {"10007/udp", "摄像头 UDP", 6},
    {"10008/tcp", "WebRTC TCP", 7},
    {"10008/udp", "WebRTC UDP", 8},
    {"27183/tcp", "直连视频", 40},  // the device bridge's video port
    {"27184/tcp", "直连控制", 41},  // and its control port
}};

constexpr std::int64_t PORT_PLAN_BASE = 29900;
constexpr std::int64_t PORT_PLAN_STRIDE = 100;

// The port plan is worked out in 128 bits so that an index near the 64-bit limits still gets its exact port
// text. __int128 is a GCC and Clang extension; __extension__ says so, which keeps -Wpedantic quiet about it.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

// Decimal text of a 128-bit value.
std::string decimal(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  UInt128 u = negative ? static_cast<UInt128>(-(v + 1)) + 1 : static_cast<UInt128>(v);
  std::string digits;
  while (u > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

Result<HostConfig> JsonRead<HostConfig>::read(const Json& v) {
  auto obj = record_as_object(v, "HostConfig", {"id", "name", "ip", "port", "deviceId"}, 4);
  if (!obj) return obj.failure();
  FieldReader f(*obj, "HostConfig");
  HostConfig h;
  h.id = f.required<std::string>("id");
  h.name = f.required<std::string>("name");
  h.ip = f.required<std::string>("ip");
  h.port = f.required<std::int64_t>("port");
  h.device_id = f.optional<std::string>("deviceId");
  if (!f.ok()) return f.failure();
  return h;
}

bool is_ip_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;  // inet_pton would read only up to it
  const std::string s(text);
  in6_addr buf{};
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

OrderedJson calc_host_ports(std::int64_t index, bool with_direct) {
  const Int128 base = static_cast<Int128>(index) * PORT_PLAN_STRIDE + PORT_PLAN_BASE;
  const std::size_t rows = with_direct ? CONTAINER_PORT_RULES.size() : ALWAYS_RULES;
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& rule = CONTAINER_PORT_RULES[i];
    OrderedJson row = OrderedJson::object();
    row["label"] = rule.label;
    row["containerPort"] = rule.container_port;
    row["hostPort"] = decimal(base + rule.offset);
    out.push_back(std::move(row));
  }
  return out;
}

Result<OrderedJson> list_hosts(AliasDb& db) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare("SELECT id, name, ip, port, device_id FROM cloud_hosts ORDER BY sort ASC, created_at ASC");
  if (!st) return st.failure();
  OrderedJson out = OrderedJson::array();
  auto rows_read = each_row(*st, [&]() -> Result<void> {
    auto id = required_text(*st, 0, "id");
    auto name = required_text(*st, 1, "name");
    auto ip = required_text(*st, 2, "ip");
    auto port = required_integer(*st, 3, "port");
    for (const auto* r : {&id, &name, &ip}) {
      if (!*r) return r->failure();
    }
    if (!port) return port.failure();
    OrderedJson h = OrderedJson::object();
    h["id"] = *id;
    h["name"] = *name;
    h["ip"] = *ip;
    h["port"] = *port;
    if (auto device_id = st->text_or_null(4)) h["deviceId"] = *device_id;
    out.push_back(std::move(h));
    return {};
  });
  if (!rows_read) return rows_read.failure();
  return out;
}

Result<void> upsert_host(AliasDb& db, const HostConfig& host) {
  if (trim_unicode_space(host.id).empty()) return fail(HOST_ID_REQUIRED_TEXT);
  if (trim_unicode_space(host.name).empty()) return fail(HOST_NAME_REQUIRED_TEXT);
  const std::string_view ip = trim_unicode_space(host.ip);
  if (!is_ip_literal(ip)) return fail(HOST_INVALID_IP_PREFIX + std::string(ip));
  if (host.port < 1 || host.port > 65535) return fail(HOST_INVALID_PORT_PREFIX + std::to_string(host.port));

  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare(
      "INSERT INTO cloud_hosts (id, name, ip, port, device_id) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, ip = excluded.ip, port = excluded.port, "
      "device_id = COALESCE(excluded.device_id, cloud_hosts.device_id)");
  if (!st) return st.failure();
  st->bind(1, host.id).bind(2, host.name).bind(3, host.ip).bind(4, host.port).bind(5, host.device_id);
  return st->run();
}

Result<void> delete_host(AliasDb& db, const std::string& id) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto st = (*lock)->prepare("DELETE FROM cloud_hosts WHERE id = ?1");
  if (!st) return st.failure();
  st->bind(1, id);
  return st->run();
}

}  // namespace vornale
