// Command entries of finding boxes on the local network.
#include "commands/discovery/local_network.hpp"
#include "commands/families.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

Reply local_network_entry(Args&) { return ordered_reply(local_network()); }

constexpr std::array ROWS = {
    sync_command("local_network", BOX_DIRECTORY, local_network_entry),
};

}  // namespace

std::span<const CommandRow> discovery_commands() { return ROWS; }

}  // namespace vornale
