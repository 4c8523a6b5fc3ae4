#pragma once
// The RTSP road's process-wide tables: one shared RTSP connection per box stream "host:port" with its count of
// viewers, and per stream a connect lock, so that viewers arriving together make one connection and join it.
#include "stream/rtsp/rtsp_client.hpp"
#include "support/async_mutex.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vornale {

struct RtspSourceEntry {
  RtspClientPtr client;
  std::uint64_t viewers = 0;
};

struct RtspSourceRegistry {
  AsyncMutex lock;
  std::map<std::string, RtspSourceEntry> entries;  // guarded by lock

  static RtspSourceRegistry& global();
};

// Entries are made on first use of a key and never removed.
struct RtspConnectLocks {
  AsyncMutex lock;
  std::map<std::string, std::shared_ptr<AsyncMutex>> locks;  // guarded by lock

  static RtspConnectLocks& global();
};

// Opens a fresh connection to the source (the engine passes rtsp_connect with the account and the 8 s limit).
using RtspConnector = std::function<boost::asio::awaitable<Result<RtspClientPtr>>()>;

// Joins the live connection of `key` or, one connect per key at a time, opens one; fails with the client's text.
boost::asio::awaitable<Result<RtspClientPtr>> acquire_rtsp_source(const std::string& key, RtspConnector connect);

// One viewer of `client` leaves; the last one removes the entry and sends TEARDOWN.
boost::asio::awaitable<void> release_rtsp_source(const std::string& key, const RtspClientPtr& client);

// The viewers counted for `key` (0 without an entry); for tests.
boost::asio::awaitable<std::uint64_t> rtsp_source_viewers(const std::string& key);

}  // namespace vornale
