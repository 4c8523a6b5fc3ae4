#pragma once
// Probing a range of addresses for boxes: GET /info/device on each, at most SCAN_IN_FLIGHT at a time, over the
// one shared HTTP client (no proxy, a clamped per-probe deadline).
#include "commands/discovery/box_info_reply.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::size_t SCAN_IN_FLIGHT = 256;

// The per-probe deadline: timeoutMs clamped to 100..5000 ms.
std::chrono::milliseconds scan_probe_timeout(std::uint64_t timeout_ms);

// One address: the box it answers for, or none for any failure.
boost::asio::awaitable<std::optional<ScannedBox>> probe_box(std::uint32_t ip, std::uint16_t port,
                                                            std::chrono::milliseconds timeout);

// Probes every address of the list (repeats are probed again) and answers the boxes found, by ascending address.
boost::asio::awaitable<Result<OrderedJson>> scan_addresses(std::vector<std::uint32_t> hosts, std::uint16_t port,
                                                           std::uint64_t timeout_ms);

// The command: the range text's hosts, then scan_addresses.
boost::asio::awaitable<Result<OrderedJson>> scan_hosts(std::string cidr, std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace vornale
