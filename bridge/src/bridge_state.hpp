#pragma once
// The state every thread of the bridge shares: the session, its header, the video clients and counters under
// one state lock, plus the two device socket slots and the lock that orders writes to the device control socket.
#include "chunk_queue.hpp"
#include "options.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zqw {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t CLIENT_QUEUE_CHUNKS = 64;
inline constexpr std::uint64_t CLIENT_PENDING_LIMIT = 2097152;
inline constexpr std::size_t SESSION_HEADER_SIZE = 69;

// A socket closed when its last holder lets go (the client's list entry, its writer and its probe).
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd_(fd) {}
  ~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

struct VideoClient {
  std::uint64_t id = 0;
  std::shared_ptr<OwnedSocket> socket;
  ChunkQueue queue{CLIENT_QUEUE_CHUNKS};
  std::atomic<std::uint64_t> pending{0};  // queued, not yet written
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};
};
using VideoClientPtr = std::shared_ptr<VideoClient>;

struct ScrcpySession {
  std::string codec;
  std::uint32_t max_size = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t bit_rate = 0;
  bool audio = false;
  pid_t pid = -1;
  bool exited = false;       // reaped already
  std::uint64_t generation = 0;  // tells this session's reader and drain apart from a later session's
};

// A duplicate of the current session's socket, or none.
class SocketSlot {
 public:
  ~SocketSlot() { clear(); }
  void put(int fd) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Shuts the socket down too, so the session's reader and drain see the end at once.
  void clear() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    fd_ = -1;
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return fd_ < 0;
  }
  // Runs f(fd) under the slot's lock; fd is -1 when empty.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(fd_);
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

struct BridgeState {
  explicit BridgeState(Options o) : options(std::move(o)) {}

  const Options options;

  std::mutex lock;  // the state lock: everything down to bytes_out
  std::vector<std::uint8_t> header;
  bool header_ready = false;
  std::vector<VideoClientPtr> clients;
  std::optional<ScrcpySession> session;
  std::optional<Clock::time_point> last_keyframe;
  bool keyframe_pending = false;
  std::optional<Clock::time_point> idle_since;
  std::uint64_t control_clients = 0;
  std::uint64_t next_client_id = 1;
  std::uint64_t sessions = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t generation = 0;   // of the last session started
  std::uint64_t opens_running = 0;  // opens between their decision and the registration of their connection

  std::mutex control_write;  // orders whole writes to the device control socket; taken before control_slot
  SocketSlot video_slot;
  SocketSlot control_slot;
  // One open decision and start at a time, so concurrent opens never start two servers.
  std::mutex open_order;
};

}  // namespace zqw
