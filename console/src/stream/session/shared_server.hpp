#pragma once
// The instance's shared resident screen server: its start script, the adb forwards to its three sockets, the
// 97-byte "Y41S" header, the guard task that watches every session, and the keep-warm window.
#include "stream/session/session_manager.hpp"
#include "stream/session/stream_readers.hpp"
#include "stream/session/tunnel.hpp"
#include "support/child_process.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace vornale {

inline constexpr std::uint32_t SHARED_SCID = 0x4010;
inline constexpr std::uint32_t SHARED_IDLE_TIMEOUT_MS = 30000;
inline constexpr std::chrono::seconds SHARED_ADB_LIMIT{3};
// The start script alone may wait about 5 s by itself (the lock, an old server, the socket), more on a loaded
// instance: its adb call gets room beyond that, so its own exits reach the caller instead of a time-out.
inline constexpr std::chrono::seconds SHARED_START_ADB_LIMIT{15};
inline constexpr std::chrono::seconds SHARED_CONNECT_LIMIT{3};
inline constexpr std::chrono::milliseconds SHARED_AUDIO_CONNECT_LIMIT{800};
inline constexpr std::size_t SHARED_HEADER_SIZE = 97;
inline constexpr std::chrono::seconds GUARD_TICK{5};
inline constexpr std::chrono::milliseconds GUARD_PORT_PROBE{300};
inline constexpr std::chrono::seconds KEEP_WARM_DEFAULT{60};
inline constexpr std::chrono::seconds KEEP_WARM_MAX{1800};
inline constexpr std::chrono::seconds KEEP_WARM_SHORT_GAP{30};

// A path in single quotes for a POSIX shell, every "'" written as '\''.
std::string shell_quote(std::string_view path);

// adb with exactly these arguments, at most `limit` (3 s unless given) for the exit and both output streams;
// killed when dropped. "shared ADB 命令超时" / "shared ADB 命令失败: {}".
boost::asio::awaitable<Result<CommandOutput>> shared_adb_command(
    std::filesystem::path adb, std::vector<std::string> args,
    std::chrono::steady_clock::duration limit = SHARED_ADB_LIMIT);

// Each port's forward removed in turn; failures ignored.
boost::asio::awaitable<void> remove_shared_forwards(std::filesystem::path adb, std::string device_key,
                                                    SharedForwards forwards);

// The server options of the shared server: the stock list with scid 0x4010, audio on, forward tunnels, then
// shared=true, keep_resident=true, shared_idle_timeout=30000.
std::vector<std::string> shared_server_options(const StreamOptions& options);

// The scan over this console's shared resident servers (any jar of this console): `keep_line` may skip a
// process, `on_stop` runs after one was sent the termination signal.
std::string shared_server_scan(std::string_view keep_line, std::string_view on_stop);

// The start script (POSIX shell) for device jar path J.
std::string shared_start_script(const std::string& device_jar, const StreamOptions& options);

// "started" or "reused", or "shared server 不可用: " + the script's standard error.
boost::asio::awaitable<Result<std::string>> shared_server_start(std::filesystem::path adb, std::string device_key,
                                                                std::string device_jar, StreamOptions options);

// The local port of a forward to "localabstract:scrcpy_00004010" + suffix: reused from adb's listing, or made.
std::optional<std::uint16_t> find_shared_forward(std::string_view listing, std::string_view device_key,
                                                 std::string_view remote);
boost::asio::awaitable<Result<std::uint16_t>> shared_forward(std::filesystem::path adb, std::string device_key,
                                                             std::string listing, std::string suffix);

// The header's fields; an error text when the header does not fit.
Result<SharedStreamInfo> parse_shared_header(const std::uint8_t (&bytes)[SHARED_HEADER_SIZE], bool want_audio);

struct SharedConnection {
  std::shared_ptr<boost::asio::ip::tcp::socket> video, control, audio;
  SharedStreamInfo info;
};
// A connection, an error text (a server answered with a header that does not fit), or no answer.
struct SharedNoAnswer {};
using SharedHandshakeOutcome = std::variant<SharedConnection, Failure, SharedNoAnswer>;

boost::asio::awaitable<SharedHandshakeOutcome> shared_handshake(std::chrono::steady_clock::duration limit,
                                                                SharedForwards ports, bool want_audio,
                                                                TraceSpanPtr span);

// The keep-warm window from the session's recent return gaps.
std::chrono::steady_clock::duration keep_warm_window(DeviceSession& session);

// The guard of one session: frame traces, keep-resident restarts of the shared server, and the warm window's
// expiry for per-session streams. Ends with the session's close signal.
struct GuardArgs {
  std::filesystem::path adb;
  std::string device_key;
  std::optional<std::string> device_jar;
};
boost::asio::awaitable<void> shared_guard(DeviceSessionPtr session, GuardArgs args,
                                          WatchSignal<bool>::Receiver close);

}  // namespace vornale
