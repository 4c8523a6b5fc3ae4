/*
 * Shares one RTSP client among the viewers of a key by counting them in a process-wide table.
 * Acquiring first tries to join a live entry, then queues on the key's connect lock, looks again,
 * and only then connects and registers the new client with one viewer. Each successful acquire
 * needs one release with the same key and client, and the last release closes the connection. The
 * registry lock is held just for table work, never across a connect.
 */
#include "stream/rtsp/rtsp_sources.hpp"

namespace vornale {

namespace asio = boost::asio;

RtspSourceRegistry& RtspSourceRegistry::global() {
  static auto* registry = new RtspSourceRegistry();  // lives until the process ends
  return *registry;
}

RtspConnectLocks& RtspConnectLocks::global() {
  static auto* locks = new RtspConnectLocks();
  return *locks;
}

namespace {

// A live entry's client with one more viewer; a closed one is removed. Called with the registry locked.
RtspClientPtr join_live(RtspSourceRegistry& registry, const std::string& key) {
  const auto it = registry.entries.find(key);
  if (it == registry.entries.end()) return nullptr;
  // A client can close while viewers still hold it. Dropping its entry here makes the next viewer
  // connect afresh.
  if (it->second.client->closed.load()) {
    registry.entries.erase(it);
    return nullptr;
  }
  ++it->second.viewers;
  return it->second.client;
}

asio::awaitable<RtspClientPtr> join_live_locked(const std::string& key) {
  auto& registry = RtspSourceRegistry::global();
  auto guard = co_await registry.lock.lock();
  co_return join_live(registry, key);
}

}  // namespace

asio::awaitable<Result<RtspClientPtr>> acquire_rtsp_source(const std::string& key, RtspConnector connect) {
  if (auto client = co_await join_live_locked(key)) co_return client;

  std::shared_ptr<AsyncMutex> connect_lock;
  {
    auto& locks = RtspConnectLocks::global();
    auto guard = co_await locks.lock.lock();
    auto& slot = locks.locks[key];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    // The shared pointer is copied out so that the table lock is free before the wait below; a
    // slow connect for one key does not hold up other keys.
    connect_lock = slot;
  }
  auto connecting = co_await connect_lock->lock();
  // Whoever held the connect lock before may have registered a client meanwhile. If its connect
  // failed there is no entry, and this caller tries for itself.
  if (auto client = co_await join_live_locked(key)) co_return client;

  Result<RtspClientPtr> made = co_await connect();
  if (!made) co_return made.failure();
  RtspClientPtr fresh = std::move(made.value());
  RtspClientPtr joined;
  {
    auto& registry = RtspSourceRegistry::global();
    auto guard = co_await registry.lock.lock();
    joined = join_live(registry, key);
    if (!joined) registry.entries[key] = RtspSourceEntry{fresh, 1};
  }
  if (joined) {
    rtsp_close(*fresh);  // another connection got there first: use it and let this one go
    co_return joined;
  }
  co_return fresh;
}

asio::awaitable<void> release_rtsp_source(const std::string& key, const RtspClientPtr& client) {
  RtspClientPtr closing;
  {
    auto& registry = RtspSourceRegistry::global();
    auto guard = co_await registry.lock.lock();
    const auto it = registry.entries.find(key);
    // Comparing the client keeps a late release of a replaced connection from lowering the count
    // of its successor.
    if (it != registry.entries.end() && it->second.client == client) {
      if (it->second.viewers > 1) {
        --it->second.viewers;
      } else {
        closing = std::move(it->second.client);
        registry.entries.erase(it);
      }
    }
  }
  if (closing) rtsp_close(*closing);
}

asio::awaitable<std::uint64_t> rtsp_source_viewers(const std::string& key) {
  auto& registry = RtspSourceRegistry::global();
  auto guard = co_await registry.lock.lock();
  const auto it = registry.entries.find(key);
  co_return it == registry.entries.end() ? 0 : it->second.viewers;
}

}  // namespace vornale
