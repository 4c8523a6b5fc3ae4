#pragma once
// Offering a local file (a staged package) to a box on the LAN file server, by token, until the page stops it.
#include "dispatch/ordered_reply.hpp"
#include "setup/states/served_file_registry.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vornale {

inline constexpr const char* SERVE_FILE_MISSING_TEXT = "文件不存在: ";
inline constexpr const char* SERVE_NO_ROUTE_TEXT = "探测本机通往 {} 的局域网地址失败（设备拉不到文件）";
inline constexpr const char* SERVE_REGISTRY_BROKEN_TEXT = "下载登记表暂不可用";

// {token, url, port}: the file is served under `serveName` at the address the box `hostIp` reaches.
boost::asio::awaitable<Result<OrderedJson>> serve_local_file(ServedFileRegistry& registry, std::string abs_path,
                                                             std::string serve_name, std::string host_ip);

// Withdraws the file served under the token; an unknown token changes nothing.
void stop_serving_local_file(ServedFileRegistry& registry, const std::string& token);

}  // namespace vornale
