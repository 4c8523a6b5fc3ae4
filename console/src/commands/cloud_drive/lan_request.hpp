#pragma once
// One download connection of the LAN file server: one GET per connection, answered with the whole file or
// the fixed 404; anything else is closed unanswered.
#include "commands/cloud_drive/lan_file_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view LAN_NOT_FOUND_REPLY =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The target of a GET request line in `head` (up to its first line feed); none for anything else.
std::optional<std::string> lan_request_target(std::string_view head);

// The socket's executor runs the task; closing the socket from there ends it.
boost::asio::awaitable<void> handle_lan_request(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                std::shared_ptr<ServedTable> table);

}  // namespace vornale
