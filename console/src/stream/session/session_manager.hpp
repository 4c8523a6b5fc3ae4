#pragma once
// The registry of device sessions, one per device key "hostIp:adbPort", and what every session shares: the
// adb, jar and bridge paths, the stream-error notifier and the record of jars known to be on each device.
#include "stream/session/device_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// Device key -> fingerprint of the jar this process last pushed to, or found on, that device.
using PushedJars = Guarded<std::map<std::string, std::string>>;

// What a supervisor is given besides its session.
struct SessionContext {
  std::filesystem::path adb;
  std::filesystem::path jar;
  std::string device_key;
  std::optional<std::filesystem::path> bridge;
  std::shared_ptr<PushedJars> pushed_jars;
};

// Receivers of the session's close and restart signals, subscribed when the session is made, so that a
// close requested before the supervisor first runs is not lost.
struct SupervisorSignals {
  WatchSignal<bool>::Receiver close;
  WatchSignal<std::uint64_t>::Receiver restart;
};

using SupervisorFn = std::function<boost::asio::awaitable<void>(DeviceSessionPtr, SessionContext,
                                                                 std::shared_ptr<SupervisorSignals>)>;

// Until the full supervisor is plugged in: waits for the close signal, then says "closed".
boost::asio::awaitable<void> supervise_until_closed(DeviceSessionPtr session, SessionContext context,
                                                    std::shared_ptr<SupervisorSignals> signals);

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  static std::shared_ptr<SessionManager> create(std::filesystem::path adb, std::filesystem::path jar,
                                                std::optional<std::filesystem::path> bridge,
                                                StreamErrorNotifier notifier, SupervisorFn supervisor = {});

  const std::filesystem::path& adb_path() const { return adb_; }
  const std::filesystem::path& jar_path() const { return jar_; }
  const std::optional<std::filesystem::path>& bridge_path() const { return bridge_; }
  const StreamErrorNotifier& notifier() const { return notifier_; }
  const std::shared_ptr<PushedJars>& pushed_jars() const { return pushed_jars_; }

  // The registered session of the device, or a new one with its supervisor started.
  DeviceSessionPtr get_or_create_session(std::string_view host, std::string_view adb_port, StreamOptions options,
                                         std::optional<DirectRequest> direct);
  // The same, with `attach` run on the session before the registry lock is released: a viewer is counted in
  // before another request can find the session viewer-less and replace it.
  DeviceSessionPtr get_or_create_session(std::string_view host, std::string_view adb_port, StreamOptions options,
                                         std::optional<DirectRequest> direct,
                                         const std::function<void(DeviceSession&)>& attach);

  // Removes the device's entry; the removed session, if any.
  DeviceSessionPtr remove_session(const std::string& device_key);
  DeviceSessionPtr find_session(const std::string& device_key);
  std::size_t session_count();

  // One compact JSON object per registered session.
  std::vector<nlohmann::json> list_stream_sessions();

  // Awaits the supervisor, then removes the entry when it still holds this same session.
  static boost::asio::awaitable<void> run_session_then_unregister(boost::asio::awaitable<void> supervisor,
                                                                  std::string device_key,
                                                                  std::weak_ptr<SessionManager> manager,
                                                                  std::weak_ptr<DeviceSession> session);

 private:
  SessionManager(std::filesystem::path adb, std::filesystem::path jar, std::optional<std::filesystem::path> bridge,
                 StreamErrorNotifier notifier, SupervisorFn supervisor);

  const std::filesystem::path adb_;
  const std::filesystem::path jar_;
  const std::optional<std::filesystem::path> bridge_;
  const StreamErrorNotifier notifier_;
  const std::shared_ptr<PushedJars> pushed_jars_;
  const SupervisorFn supervisor_;
  std::mutex mutex_;
  std::map<std::string, DeviceSessionPtr> sessions_;  // guarded by mutex_
};

// {"codec":..., "device":..., "deviceName":..., "height":..., "viewers":..., "width":...}
nlohmann::json stream_session_info_json(const std::string& device_key, std::uint64_t viewers, const StreamMeta& meta);

}  // namespace vornale
