// Command entries of finding boxes on the local network.
#include "commands/discovery/box_scan.hpp"
#include "commands/discovery/local_network.hpp"
#include "commands/families.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

Reply local_network_entry(Args&) { return ordered_reply(local_network()); }

boost::asio::awaitable<Reply> scan_hosts_entry(Args& a) {
  auto cidr = a.get<std::string>("cidr");
  auto port = a.get<std::uint16_t>("port");
  auto timeout_ms = a.get<std::uint64_t>("timeoutMs");
  if (!a.ok()) co_return a.failure();
  auto scan = scan_hosts(std::move(*cidr), *port, *timeout_ms);
  Result<OrderedJson> found = co_await std::move(scan);
  if (!found) co_return found.failure();
  co_return ordered_reply(*found);
}

constexpr std::array ROWS = {
    sync_command("local_network", BOX_DIRECTORY, local_network_entry),
    async_command("scan_hosts", BOX_DIRECTORY, scan_hosts_entry),
};

}  // namespace

std::span<const CommandRow> discovery_commands() { return ROWS; }

}  // namespace vornale
