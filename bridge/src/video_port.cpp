#include "video_port.hpp"

#include "log.hpp"
#include "net_io.hpp"
#include "screen_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zqw {
namespace {

constexpr int HEADER_WAITS = 200;
constexpr auto HEADER_WAIT_GAP = std::chrono::milliseconds(100);
constexpr auto KEYFRAME_SPACING = std::chrono::seconds(1);
constexpr auto TICK = std::chrono::milliseconds(120);
// A writer blocked this long on one chunk has a peer that stopped reading; it gives up.
constexpr int WRITER_SEND_TIMEOUT_MS = 10000;

enum class KeyframeAsk { JOIN, HELD_BACK };

// A join asks for a key frame at once unless one went out less than the spacing ago; then the ticker sends the
// held-back request once the spacing has passed. The decision and its write happen under the control-write
// order, so however late a thread runs, no two requests reach the server closer together than the spacing.
void request_keyframe_when_due(BridgeState& s, KeyframeAsk ask) {
  std::lock_guard order(s.control_write);
  bool send_now = false;
  {
    std::lock_guard lock(s.lock);
    const auto now = Clock::now();
    const bool due = !s.last_keyframe || now - *s.last_keyframe >= KEYFRAME_SPACING;
    if (ask == KeyframeAsk::JOIN) {
      send_now = due;
      s.keyframe_pending = !due;
    } else if (!s.keyframe_pending || s.clients.empty()) {
      s.keyframe_pending = false;
    } else if (due) {
      s.keyframe_pending = false;
      send_now = true;
    }
    if (send_now) s.last_keyframe = now;
  }
  if (!send_now) return;
  if (ask == KeyframeAsk::HELD_BACK) log_line("补发 RESET_VIDEO（节流窗口内压下的补帧请求）");
  write_keyframe_request(s);
}

void writer(BridgeState& s, VideoClientPtr c) {
  const int fd = c->socket->fd();
  while (auto item = c->queue.take()) {
    const std::size_t len = item->chunk->size() - item->offset;
    if (const std::string err = write_all(fd, item->chunk->data() + item->offset, len); !err.empty()) {
      log_line("video #" + std::to_string(c->id) + " 写出失败（已写 " + std::to_string(c->written.load()) + "B，本次 " +
               std::to_string(len) + "B）: " + err);
      c->pending -= len;
      break;
    }
    c->written += len;
    c->pending -= len;
    std::lock_guard lock(s.lock);
    s.bytes_out += len;
  }
  c->queue.close_receiver();
  ::shutdown(fd, SHUT_RDWR);
  log_line("video 客户端 #" + std::to_string(c->id) + " 写线程退出");
}

// What a fan-out decided under the state lock and what is done about it after.
struct FanOut {
  std::vector<std::string> lines;
  std::vector<VideoClientPtr> cut;  // their sockets are shut down: a writer stuck on a stalled peer wakes
  std::vector<VideoClientPtr> gone;
};

// Hands one chunk to every listed client; the caller holds the state lock.
void fan_out_locked(BridgeState& s, const Chunk& chunk, FanOut& f) {
  const std::uint64_t len = chunk->size();
  for (const auto& c : s.clients) {
    if (c->pending + len > CLIENT_PENDING_LIMIT) {
      c->dropped += len;
      f.cut.push_back(c);
      continue;
    }
    c->pending += len;
    std::size_t sent = 0;
    switch (c->queue.send_or_put(c->socket->fd(), chunk, sent)) {
      case ChunkQueue::Put::QUEUED:
        if (sent > 0) {
          c->written += sent;
          c->pending -= sent;
          s.bytes_out += sent;
        }
        break;
      case ChunkQueue::Put::FULL:
        f.lines.push_back("video #" + std::to_string(c->id) + " 队列满（64 槽），本帧 " + std::to_string(len) + "B");
        c->pending -= len;
        c->dropped += len;
        f.cut.push_back(c);
        break;
      case ChunkQueue::Put::CLOSED:
        f.lines.push_back("video #" + std::to_string(c->id) + " 队列断开（写线程已退出），本帧 " + std::to_string(len) + "B");
        c->pending -= len;
        f.gone.push_back(c);
        break;
    }
  }
  auto marked = [&](const VideoClientPtr& c) {
    return std::find(f.cut.begin(), f.cut.end(), c) != f.cut.end() ||
           std::find(f.gone.begin(), f.gone.end(), c) != f.gone.end();
  };
  if (!f.cut.empty() || !f.gone.empty())
    s.clients.erase(std::remove_if(s.clients.begin(), s.clients.end(), marked), s.clients.end());
  if (s.clients.empty() && !s.idle_since) s.idle_since = Clock::now();
}

// Closes the queues of the clients the fan-out dropped and logs; outside the state lock.
void finish_fan_out(FanOut& f) {
  for (auto* group : {&f.cut, &f.gone}) {
    for (const auto& c : *group) {
      c->queue.close_sender();
      f.lines.push_back("video 客户端 #" + std::to_string(c->id) + " 被断开（背压/断开）");
    }
  }
  for (const auto& c : f.cut) ::shutdown(c->socket->fd(), SHUT_RDWR);
  for (const auto& l : f.lines) log_line(l);
}

bool listed(BridgeState& s, std::uint64_t id) {
  std::lock_guard lock(s.lock);
  return std::any_of(s.clients.begin(), s.clients.end(), [&](const VideoClientPtr& c) { return c->id == id; });
}

void probe(BridgeState& s, VideoClientPtr c) {
  const int fd = c->socket->fd();
  set_receive_timeout(fd, 1000);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!listed(s, c->id)) return;
      continue;
    }
    if (listed(s, c->id)) {
      log_line("video 客户端 #" + std::to_string(c->id) + " 已断开（存活探测）");
      remove_video_client(s, c->id);
    }
    return;
  }
}

}  // namespace

void serve_video_client(BridgeState& s, int fd, const std::string& peer) {
  set_nodelay(fd);
  auto socket = std::make_shared<OwnedSocket>(fd);
  for (int waits = 0;; ++waits) {
    bool refuse = false;
    {
      std::lock_guard lock(s.lock);
      if (s.header_ready) break;
      refuse = !s.session || waits >= HEADER_WAITS;
    }
    if (refuse) {
      log_line("video 客户端 " + peer + " 接入失败：会话未就绪，关闭连接");
      return;
    }
    std::this_thread::sleep_for(HEADER_WAIT_GAP);
  }

  auto c = std::make_shared<VideoClient>();
  c->socket = socket;
  std::size_t count;
  {
    std::lock_guard lock(s.lock);
    c->id = s.next_client_id++;
    // The header goes into the queue before the client is listed, so no chunk can overtake it.
    c->pending += s.header.size();
    c->queue.try_put(std::make_shared<const std::vector<std::uint8_t>>(s.header));
    s.clients.push_back(c);
    s.idle_since.reset();
    count = s.clients.size();
  }
  log_line("video 客户端 " + peer + " 入组（client #" + std::to_string(c->id) + "，当前 " + std::to_string(count) +
           " 个）");
  set_send_timeout(fd, WRITER_SEND_TIMEOUT_MS);
  std::thread(writer, std::ref(s), c).detach();
  std::thread(probe, std::ref(s), c).detach();

  request_keyframe_when_due(s, KeyframeAsk::JOIN);
}

void broadcast_chunk(BridgeState& s, std::uint64_t generation, const Chunk& chunk) {
  FanOut f;
  {
    std::lock_guard lock(s.lock);
    if (!s.session || s.session->generation != generation) return;
    fan_out_locked(s, chunk, f);
  }
  finish_fan_out(f);
}

bool publish_header(BridgeState& s, std::uint64_t generation, const std::vector<std::uint8_t>& head) {
  FanOut f;
  {
    std::lock_guard lock(s.lock);
    if (!s.session || s.session->generation != generation) return false;
    s.header = head;
    s.header_ready = true;
    fan_out_locked(s, std::make_shared<const std::vector<std::uint8_t>>(head), f);
  }
  finish_fan_out(f);
  return true;
}

void remove_video_client(BridgeState& s, std::uint64_t id) {
  VideoClientPtr c;
  {
    std::lock_guard lock(s.lock);
    const auto it = std::find_if(s.clients.begin(), s.clients.end(), [&](const VideoClientPtr& v) { return v->id == id; });
    if (it == s.clients.end()) return;
    c = *it;
    s.clients.erase(it);
    if (s.clients.empty()) s.idle_since = Clock::now();
  }
  c->queue.close_sender();
  if (c->dropped > 0)
    log_line("video 客户端 #" + std::to_string(id) + " 因背压被断开（丢弃 " + std::to_string(c->dropped.load()) + " 字节）");
  else
    log_line("video 客户端 #" + std::to_string(id) + " 离开");
}

void keyframe_ticker(BridgeState& s) {
  for (;;) {
    std::this_thread::sleep_for(TICK);
    request_keyframe_when_due(s, KeyframeAsk::HELD_BACK);
  }
}

}  // namespace zqw
