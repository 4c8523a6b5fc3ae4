#pragma once
// Which of this computer's IPv4 addresses a box sees: the local address that traffic towards it leaves from.
// Blocking (a name may be resolved): run it on a worker.
#include <optional>
#include <string>

namespace vornale {

// The dotted local address, or none when no route (or no such host) exists. Nothing is sent.
std::optional<std::string> lan_address_towards(const std::string& host);

}  // namespace vornale
