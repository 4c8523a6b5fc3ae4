// The viewer relay under load, run by hand (build/bench/stream/relay/bench_relay_fanout):
// - one session watched by 32 viewers (and, as a floor, by one) at 60 fps / 8 Mbit/s, for the relay and for a plain
//   Beast fan-out of the same packets from the same broadcast, measured the same way:
//     p50/p99_latency_us  from the packet's send into the broadcast until the segment carrying its message's last
//                         byte reached the viewer's socket (the kernel's arrival stamp, SO_TIMESTAMPNS); what the
//                         fan-out itself adds;
//     p50/p99_wakeup_us   until the viewer's reading thread had the whole message: the above plus the wake-up of
//                         one reading thread per viewer, which the bench pays (a web view reads all its sockets on
//                         one network thread), not the relay;
//     p50/p99_first_viewer_us, p99_spread_us  per message, the first viewer's arrival (the publisher's hand-off to
//                         a socket write) and the time from the first to the last viewer (the writes to the others);
//     backlog_pct         messages whose last read left more bytes queued: the kernel may have merged their last
//                         segment with a later one and kept the later stamp, so their arrival figure is an upper
//                         bound;
//     send_cpu_us         the publishing task's CPU time inside one send (what the viewers' hand-offs cost the
//                         stream reader when they run inside it); cpu_s_per_GB the process's CPU per GB delivered;
// - one group tap from a viewer's JSON to 24 and 64 targets, until every target's control queue holds it.
// The CPUs are kept out of deep idle states while the bench runs, when it may (cpu_idle_held; see
// cpu_idle_hold.hpp): BENCH_DEEP_IDLE=1 runs it without.
// Sessions are fed by hand: the packets, stamped on the wall clock (the clock of the kernel's stamps), are
// published straight into the session's video broadcast, from a task on the io threads. The viewers speak the
// WebSocket protocol themselves over plain sockets, so every read ends at a message's last byte and its stamp is
// that byte's.
#include "stream/relay/relay_control.hpp"
#include "stream/relay/relay_listener.hpp"
#include "stream/session/session_manager.hpp"
#include "support/runtime.hpp"

#include "../../arrival_stamp.hpp"
#include "../../cpu_idle_hold.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace vornale;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int VIEWERS = 32;
constexpr int FPS = 60;
constexpr std::size_t PACKET = 8'000'000 / 8 / FPS;  // 8 Mbit/s at 60 fps
constexpr int SECONDS = 3;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using bench::wall_clock_ns;

// Reads exactly len bytes; the arrival stamp of the read that brought the last of them goes to *arrived.
bool read_exact(int fd, std::uint8_t* to, std::size_t len, std::uint64_t* arrived) {
  while (len > 0) {
    const auto r = bench::read_stamped(fd, to, len, 0);
    if (r.n <= 0) return false;
    to += r.n;
    len -= static_cast<std::size_t>(r.n);
    if (arrived) *arrived = r.arrived_ns;
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// A WebSocket client on a plain socket: the opening handshake, then whole messages read frame by frame, each
// read ending at a frame's end. Only what a server sends to a viewer is handled (unmasked frames, pings).
struct WsClient {
  int fd = -1;

  bool open(std::uint16_t port, const std::string& target) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    bench::enable_arrival_stamps(fd);
    const std::string hello = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(fd, hello.data(), hello.size())) return false;
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) reply.push_back(c);  // nothing past it
    return reply.starts_with("HTTP/1.1 101");
  }

  // The next data message: its opcode (1 text, 2 binary), its first bytes in head, its size, and the arrival
  // stamp of its last byte. false when the connection ends.
  bool next(int& opcode, std::array<std::uint8_t, 16>& head, std::size_t& size, std::uint64_t& arrived) {
    std::vector<std::uint8_t> payload;
    size = 0;
    opcode = 0;
    for (;;) {
      std::uint8_t h[2];
      if (!read_exact(fd, h, 2, nullptr)) return false;
      std::uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        std::uint8_t ext[8];
        const std::size_t n = len == 126 ? 2 : 8;
        if (!read_exact(fd, ext, n, nullptr)) return false;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      payload.resize(len);
      if (len > 0 && !read_exact(fd, payload.data(), len, &arrived)) return false;
      const int op = h[0] & 0x0f;
      if (op == 8) return false;
      if (op == 9) {  // ping: the pong echoes it, masked with a zero key
        std::vector<std::uint8_t> pong{0x8a, static_cast<std::uint8_t>(0x80 | len), 0, 0, 0, 0};
        pong.insert(pong.end(), payload.begin(), payload.end());
        if (!write_all(fd, pong.data(), pong.size())) return false;
        continue;
      }
      if (op >= 8) continue;
      if (op != 0) opcode = op;
      const std::size_t keep = std::min<std::size_t>(len, head.size() - std::min(size, head.size()));
      std::memcpy(head.data() + std::min(size, head.size()), payload.data(), keep);
      size += len;
      if (h[0] & 0x80) return true;
    }
  }

  std::size_t queued() const {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }
};

// Viewers that note, for each binary message, how long after its publication its last byte reached their socket
// and how long until their thread had it.
struct Viewers : std::enable_shared_from_this<Viewers> {
  std::mutex m;
  std::vector<double> arrival_us, wakeup_us;
  std::map<std::uint64_t, std::vector<double>> arrival_by_message;  // keyed by the message's send stamp
  int count = 0;
  std::uint64_t backlogged = 0;
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> threads;
  std::vector<int> fds;

  void start(std::uint16_t port, const std::string& target, int n) {
    std::atomic<int> ready{0};
    count = n;
    fds.resize(static_cast<std::size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([self = shared_from_this(), port, target, i, &ready] {
        Viewers* const v = self.get();
        WsClient ws;
        const bool opened = ws.open(port, target);
        {
          std::lock_guard l(v->m);
          v->fds[static_cast<std::size_t>(i)] = ws.fd;
        }
        int opcode;
        std::array<std::uint8_t, 16> head{};
        std::size_t size;
        std::uint64_t arrived = 0;
        const bool greeted = opened && ws.next(opcode, head, size, arrived);  // the meta text (relay) or a hello (plain)
        ++ready;
        if (!greeted) return;
        while (ws.next(opcode, head, size, arrived)) {
          const std::uint64_t read_at = wall_clock_ns();
          if (opcode != 2 || size < 9) continue;
          std::uint64_t sent;
          std::memcpy(&sent, head.data() + 1, sizeof sent);
          const bool late = ws.queued() > 0;
          v->bytes += size;
          std::lock_guard l(v->m);
          v->arrival_us.push_back(static_cast<double>(static_cast<std::int64_t>((arrived ? arrived : read_at) - sent)) / 1000.0);
          v->arrival_by_message[sent].push_back(v->arrival_us.back());
          v->wakeup_us.push_back(static_cast<double>(static_cast<std::int64_t>(read_at - sent)) / 1000.0);
          if (late) ++v->backlogged;
        }
      });
    }
    while (ready < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void finish() {
    {
      std::lock_guard l(m);
      for (int fd : fds)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  double percentile(std::vector<double>& of, int pct) {
    std::lock_guard l(m);
    if (of.empty()) return -1;
    std::sort(of.begin(), of.end());
    return of[of.size() * static_cast<std::size_t>(pct) / 100];
  }
};

// Published from a task on the io threads, as the session's stream reader does, each packet stamped just before
// it is sent. Like the reader's, each packet's bytes are already in a buffer of their own when it is stamped, and
// send takes that buffer over: copying 16 KB into heap pages still untouched (the broadcast keeps the newest 256
// packets, more than a run sends) is not the fan-out's work, and page faults are dear on a virtual machine.
// Returns the publishing thread's mean CPU time inside one send, in microseconds.
double publish_for(MediaBroadcast& video, DeviceSession* session) {
  std::promise<void> done;
  double send_cpu_s = 0;
  Runtime::global().spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = std::chrono::microseconds(1'000'000 / FPS);
    auto next = Clock::now();
    for (int i = 0; i < FPS * SECONDS; ++i) {
      MediaPacket p(PACKET, 0x41);
      const std::uint64_t t = wall_clock_ns();
      std::memcpy(p.data(), &t, sizeof t);
      if (session) session->frame_count.fetch_add(1);
      const double cpu0 = thread_cpu_seconds();
      video.send(std::move(p));
      send_cpu_s += thread_cpu_seconds() - cpu0;
      next += period;
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    done.set_value();
  });
  done.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return send_cpu_s / (FPS * SECONDS) * 1e6;
}

// Held from start-up to exit.
const bench::CpuIdleHold idle_hold;

void report(benchmark::State& state, Viewers& v, double cpu, double send_cpu_us) {
  state.counters["cpu_idle_held"] = idle_hold.held() ? 1 : 0;
  state.counters["send_cpu_us"] = send_cpu_us;
  const double gb = static_cast<double>(v.bytes.load()) / 1e9;
  state.counters["cpu_s_per_GB"] = gb > 0 ? cpu / gb : -1;
  state.counters["p50_latency_us"] = v.percentile(v.arrival_us, 50);
  state.counters["p99_latency_us"] = v.percentile(v.arrival_us, 99);
  state.counters["p50_wakeup_us"] = v.percentile(v.wakeup_us, 50);
  state.counters["p99_wakeup_us"] = v.percentile(v.wakeup_us, 99);
  // Per message that reached every viewer: the first viewer's arrival (the hand-off from the publisher to a socket
  // write) and the time from the first to the last viewer (the writes to all the others).
  std::vector<double> first, spread;
  {
    std::lock_guard l(v.m);
    for (const auto& [sent, d] : v.arrival_by_message) {
      if (static_cast<int>(d.size()) != v.count) continue;
      const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
      first.push_back(*lo);
      spread.push_back(*hi - *lo);
    }
  }
  state.counters["p50_first_viewer_us"] = v.percentile(first, 50);
  state.counters["p99_first_viewer_us"] = v.percentile(first, 99);
  state.counters["p99_spread_us"] = v.percentile(spread, 99);
  std::lock_guard l(v.m);
  state.counters["backlog_pct"] =
      v.arrival_us.empty() ? -1 : 100.0 * static_cast<double>(v.backlogged) / static_cast<double>(v.arrival_us.size());
  state.counters["GB_sent"] = gb;
}

void relay_fanout(benchmark::State& state, int viewer_count) {
  for (auto _ : state) {
    auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent", std::nullopt, nullptr);
    RelayState relay;
    const auto port = relay_start(relay, manager, RelayConfig{})->port;
    auto viewers = std::make_shared<Viewers>();
    Viewers& v = *viewers;
    v.start(port, "/stream?device=127.0.0.1:9999", viewer_count);
    auto s = manager->find_session("127.0.0.1:9999");
    const double cpu0 = process_cpu_seconds();
    const double send_cpu_us = publish_for(*s->video, s.get());
    report(state, v, process_cpu_seconds() - cpu0, send_cpu_us);
    v.finish();
    request_session_close(*s);
  }
}

void BM_RelayFanout32(benchmark::State& state) { relay_fanout(state, VIEWERS); }
void BM_RelayFanout1(benchmark::State& state) { relay_fanout(state, 1); }

// The same packets from the same broadcast, each written by one coroutine per client straight to its socket.
asio::awaitable<void> plain_client(tcp::socket socket, std::shared_ptr<MediaBroadcast> video) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  auto rx = video->subscribe();
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view("hello")), asio::use_awaitable);
  ws.binary(true);
  for (;;) {
    auto got = co_await rx.recv();
    if (got.status == MediaBroadcast::Status::CLOSED) co_return;
    if (got.status != MediaBroadcast::Status::ITEM) continue;
    const std::uint8_t tag = 1;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(&tag, 1), asio::buffer(*got.item)};
    co_await ws.async_write(parts, asio::use_awaitable);
  }
}

void plain_beast_fanout(benchmark::State& state, int viewer_count) {
  for (auto _ : state) {
    auto video = MediaBroadcast::create(256);
    auto acceptor = std::make_shared<tcp::acceptor>(Runtime::global().executor(),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    Runtime::global().spawn([acceptor, video]() -> asio::awaitable<void> {
      for (;;) {
        tcp::socket socket(Runtime::global().executor());
        co_await acceptor->async_accept(socket, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        const auto ex = socket.get_executor();
        asio::co_spawn(ex, plain_client(std::move(socket), video), asio::detached);
      }
    });
    auto viewers = std::make_shared<Viewers>();
    Viewers& v = *viewers;
    v.start(port, "/", viewer_count);
    const double cpu0 = process_cpu_seconds();
    const double send_cpu_us = publish_for(*video, nullptr);
    report(state, v, process_cpu_seconds() - cpu0, send_cpu_us);
    v.finish();
    video->close();
  }
}

void BM_PlainBeastFanout32(benchmark::State& state) { plain_beast_fanout(state, VIEWERS); }
void BM_PlainBeastFanout1(benchmark::State& state) { plain_beast_fanout(state, 1); }

void BM_GroupTap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent", std::nullopt, nullptr);
  std::vector<DeviceSessionPtr> targets;
  std::string list;
  auto origin = manager->get_or_create_session("127.0.1.1", "1", StreamOptions{}, std::nullopt);
  for (int i = 0; i < n; ++i) {
    targets.push_back(manager->get_or_create_session("127.0.1.1", std::to_string(100 + i), StreamOptions{}, std::nullopt));
    targets.back()->metadata.lock_anyway()->width = 720;
    targets.back()->metadata.lock_anyway()->height = 1280;
    list += (i ? ",\"" : "\"") + targets.back()->device_key + "\"";
  }
  const std::string tap = R"({"op":"touch","action":0,"x":540,"y":960,"screenWidth":1080,"screenHeight":1920,"targets":[)" +
                          list + "]}";
  for (auto _ : state) {
    (void)handle_control_text(manager, origin->device_key, tap);
    state.PauseTiming();
    for (auto& t : targets) {
      if (!t->control->try_recv()) state.SkipWithError("a target missed the tap");
    }
    (void)origin->control->try_recv();
    state.ResumeTiming();
  }
  for (auto& t : targets) request_session_close(*t);
  request_session_close(*origin);
}

BENCHMARK(BM_RelayFanout32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBeastFanout32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayFanout1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBeastFanout1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GroupTap)->Arg(24)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
