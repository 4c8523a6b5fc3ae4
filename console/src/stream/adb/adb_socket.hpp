#pragma once
// The adb commands of a session start, answered through the adb server's own socket instead of an adb child
// each: get-state, connect, forward and reverse (open, remove, list), shell (with exit status), push.
//
// The answer has the adb program's shape (exit status, standard output and error with its texts), so callers
// judge it as before. A command is left to the adb program when it is not one of these, when the adb given is
// not the program itself (a wrapper script may do more than the protocol), when the environment points adb at
// another server address, or when no server answers on the port (the child then starts the server).
// VORNALE_ADB_SOCKET=0 leaves every command to the adb program (comparisons, and a way out in the field).
#include "support/child_process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::uint16_t ADB_DEFAULT_SERVER_PORT = 5037;
inline constexpr const char* ADB_SERVER_PORT_ENV = "ANDROID_ADB_SERVER_PORT";
inline constexpr const char* ADB_SOCKET_ENV = "VORNALE_ADB_SOCKET";

// The port an adb child would use: $ANDROID_ADB_SERVER_PORT, else 5037. None when the variable is not a port
// or another server address is set (ADB_SERVER_SOCKET, ANDROID_ADB_SERVER_ADDRESS).
std::optional<std::uint16_t> adb_server_port();

// Whether this command line is one the socket client answers (the server may still be unreachable).
bool adb_socket_handles(const std::vector<std::string>& args);

// The socket client's answer, or none when the adb program has to run (see above). Time-outs read as the
// child's ("{label} 超时（{ms}ms），子进程已终止").
boost::asio::awaitable<std::optional<ProcessResult>> adb_socket_run(std::filesystem::path adb,
                                                                    std::vector<std::string> args,
                                                                    std::chrono::nanoseconds limit, std::string label);

// adb with these arguments: through the socket where it can, else the adb program (async_run_command).
boost::asio::awaitable<ProcessResult> run_adb_async(std::filesystem::path adb, std::vector<std::string> args,
                                                    std::chrono::nanoseconds limit, std::string label);

// The same for blocking workers (run_command_with_timeout); the thread's child cancel token also ends a
// socket exchange, reported as the child's cancellation.
ProcessResult run_adb_blocking(const std::filesystem::path& adb, std::vector<std::string> args,
                               std::chrono::nanoseconds limit, std::string_view label);

}  // namespace vornale
