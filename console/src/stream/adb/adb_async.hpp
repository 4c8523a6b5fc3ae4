#pragma once
// Awaitable forms of the adb operations: each runs on a blocking worker, so no io thread waits for adb.
#include "stream/adb/adb.hpp"

#include <boost/asio/awaitable.hpp>

namespace vornale {

// Connect-and-wait (wait_online) or full recovery; a failed worker gives "adb 就绪检查失败: {}".
boost::asio::awaitable<Result<bool>> adb_ready_check(std::filesystem::path adb, std::string target,
                                                     TraceSpanPtr span, CancelFlag cancel, bool wait_online);

// adb_remote_size_differs; a failed worker gives "设备探测失败: {}".
boost::asio::awaitable<Result<bool>> remote_size_probe(std::filesystem::path adb, std::string serial,
                                                       std::string remote_path, std::uint64_t local_size);

// adb_push; a failed worker throws, and the caller words it.
boost::asio::awaitable<Result<void>> adb_push_job(std::filesystem::path adb, std::string serial,
                                                  std::filesystem::path local, std::string remote_path);

// Whether a TCP connection to the target opens, with one deadline for resolution and all addresses.
boost::asio::awaitable<bool> adb_port_open_async(std::string target, std::chrono::milliseconds limit);

// The runtime's description of a failed worker.
std::string describe_exception(const std::exception_ptr& e);

}  // namespace vornale
