/*
 * Keeps one registered session per device key and runs a supervisor coroutine for each.
 * get_or_create_session returns the registered session or makes a new one, spawns its supervisor
 * inside run_session_then_unregister and enters it in the map, all under mutex_. The wrapper
 * itself holds weak references, and once the supervisor ends it erases the entry if that is still
 * its own. remove_session only takes the entry out; closing the session is left to the caller.
 */
#include "stream/session/session_manager.hpp"

#include "support/runtime.hpp"

namespace vornale {

namespace asio = boost::asio;

asio::awaitable<void> supervise_until_closed(DeviceSessionPtr session, SessionContext,
                                             std::shared_ptr<SupervisorSignals> signals) {
  while (!signals->close.borrow()) co_await signals->close.changed();
  session->text->send(status_message_json("closed", std::nullopt));
}

SessionManager::SessionManager(std::filesystem::path adb, std::filesystem::path jar,
                               std::optional<std::filesystem::path> bridge, StreamErrorNotifier notifier,
                               SupervisorFn supervisor)
    : adb_(std::move(adb)),
      jar_(std::move(jar)),
      bridge_(std::move(bridge)),
      notifier_(std::move(notifier)),
      pushed_jars_(std::make_shared<PushedJars>()),
      supervisor_(supervisor ? std::move(supervisor) : SupervisorFn(supervise_until_closed)) {}

std::shared_ptr<SessionManager> SessionManager::create(std::filesystem::path adb, std::filesystem::path jar,
                                                       std::optional<std::filesystem::path> bridge,
                                                       StreamErrorNotifier notifier, SupervisorFn supervisor) {
  // The constructor is private, so make_shared cannot reach it. The manager must be owned by a
  // shared_ptr, because get_or_create_session passes weak_from_this() to the supervisor's wrapper.
  return std::shared_ptr<SessionManager>(
      new SessionManager(std::move(adb), std::move(jar), std::move(bridge), std::move(notifier), std::move(supervisor)));
}

DeviceSessionPtr SessionManager::get_or_create_session(std::string_view host, std::string_view adb_port,
                                                       StreamOptions options, std::optional<DirectRequest> direct) {
  return get_or_create_session(host, adb_port, options, direct, {});
}

// The callback runs with mutex_ held, which is not recursive, so it must not call back into this
// manager.
DeviceSessionPtr SessionManager::get_or_create_session(std::string_view host, std::string_view adb_port,
                                                       StreamOptions options, std::optional<DirectRequest> direct,
                                                       const std::function<void(DeviceSession&)>& attach) {
  std::string key = std::string(host) + ":" + std::string(adb_port);
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(key);
  if (found != sessions_.end()) {
    const DeviceSessionPtr& existing = found->second;
    // A session is handed out again unless it is on the shared path and has no viewers; a
    // per-session one without viewers is still reused. The options and direct request of this call
    // are ignored then, as the session keeps those it was made with.
    if (!existing->shared_active.load() || existing->viewer_count.load() > 0) {
      if (attach) attach(*existing);
      return existing;
    }
    // A parked shared session without viewers is replaced. Close it, or its supervisor and guard would run
    // on unreachable, each reopen leaking one more. The device's resident server stays up for the new one.
    request_session_close(*existing);
  }

  auto session = std::make_shared<DeviceSession>(key, notifier_, options, direct);
  auto signals = std::make_shared<SupervisorSignals>(
      SupervisorSignals{session->close_signal->subscribe(), session->restart_signal->subscribe()});
  SessionContext context{adb_, jar_, key, bridge_, pushed_jars_};
  // Spawned before the entry exists, which works because the wrapper needs mutex_ to unregister.
  // Even a supervisor that ends at once on another thread waits until the entry has been written,
  // and then finds it.
  Runtime::global().spawn(run_session_then_unregister(supervisor_(session, std::move(context), std::move(signals)), key,
                                                      weak_from_this(), session));
  // Assignment, not insertion: after the close above, the key still maps to the old session and
  // must be overwritten.
  sessions_[key] = session;
  if (attach) attach(*session);
  return session;
}

asio::awaitable<void> SessionManager::run_session_then_unregister(asio::awaitable<void> supervisor,
                                                                  std::string device_key,
                                                                  std::weak_ptr<SessionManager> manager,
                                                                  std::weak_ptr<DeviceSession> session) {
  try {
    co_await std::move(supervisor);
  } catch (...) {
    // A failed supervisor is unregistered like one that ended.
  }
  auto m = manager.lock();
  if (!m) co_return;
  // A registered session is kept alive by its entry, so a failed lock means that the entry is gone
  // or replaced. Declared before the lock guard, this reference is also dropped after it, so
  // erasing the entry does not destroy the session while mutex_ is held.
  auto s = session.lock();
  std::lock_guard lock(m->mutex_);
  const auto it = m->sessions_.find(device_key);
  // The key alone is not enough. If session A was replaced by B under the same key, A's late end
  // finds B here and must leave it registered.
  if (it != m->sessions_.end() && s && it->second == s) m->sessions_.erase(it);
}

DeviceSessionPtr SessionManager::remove_session(const std::string& device_key) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(device_key);
  if (it == sessions_.end()) return nullptr;
  // The caller receives the registry's own reference. When the supervisor ends later, its wrapper
  // finds no entry, or a newer session's, and erases nothing.
  DeviceSessionPtr s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

DeviceSessionPtr SessionManager::find_session(const std::string& device_key) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(device_key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t SessionManager::session_count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

nlohmann::json stream_session_info_json(const std::string& device_key, std::uint64_t viewers, const StreamMeta& meta) {
  // Stays JSON null until the codec is known. The names are sent exactly as spelt below, "Av1" in
  // mixed case included.
  nlohmann::json codec = nullptr;
  if (meta.codec) {
    switch (*meta.codec) {
      case VideoCodec::H264: codec = "H264"; break;
      case VideoCodec::H265: codec = "H265"; break;
      case VideoCodec::AV1: codec = "Av1"; break;
    }
  }
  return nlohmann::json{{"device", device_key}, {"viewers", viewers},       {"codec", codec},
                        {"width", meta.width},  {"height", meta.height},    {"deviceName", meta.device_name}};
}

std::vector<nlohmann::json> SessionManager::list_stream_sessions() {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  out.reserve(sessions_.size());
  // The map is ordered, so the rows come out sorted by device key.
  for (const auto& [key, session] : sessions_) {
    out.push_back(stream_session_info_json(key, session->viewer_count.load(), session_meta_snapshot(*session)));
  }
  return out;
}

}  // namespace vornale
