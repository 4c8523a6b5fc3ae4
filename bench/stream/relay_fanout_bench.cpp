// The viewer relay under load, run by hand (build/bench/stream/bench_relay_fanout):
// - one session watched by 32 viewers at 60 fps / 8 Mbit/s: CPU per GB sent, broadcast-to-client latency (p50, p99)
//   and the publishing task's CPU time inside one send (what the viewers' hand-offs cost the stream reader when they
//   run inside it), for the relay and for a plain Beast fan-out of the same packets from the same broadcast;
// - one group tap from a viewer's JSON to 24 and 64 targets, until every target's control queue holds it.
// Sessions are fed by hand: the packets are published straight into the session's video broadcast, from a task on
// the io threads.
#include "stream/relay_control.hpp"
#include "stream/relay_listener.hpp"
#include "stream/session_manager.hpp"
#include "support/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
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

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Readers that note, for each binary message, how long after its publication it arrived.
struct Viewers : std::enable_shared_from_this<Viewers> {
  std::mutex m;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};

  void start(std::uint16_t port, const std::string& target, int n) {
    std::atomic<int> ready{0};
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([self = shared_from_this(), port, target, &ready] {
        Viewers* const v = self.get();
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", target);
        beast::flat_buffer b;
        ws.read(b);  // the meta text (relay) or a hello (plain)
        ++ready;
        boost::system::error_code ec;
        while (!v->stop) {
          b.consume(b.size());
          ws.read(b, ec);
          if (ec) break;
          const auto* p = static_cast<const std::uint8_t*>(b.data().data());
          if (ws.got_binary() && b.size() >= 9) {
            std::int64_t sent;
            std::memcpy(&sent, p + 1, sizeof sent);
            const double us = static_cast<double>(now_ns() - sent) / 1000.0;
            v->bytes += b.size();
            std::lock_guard l(v->m);
            v->latencies_us.push_back(us);
          }
        }
      });
    }
    while (ready < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void finish() {
    stop = true;
    for (auto& t : threads) t.detach();  // blocked readers end with the process
  }
  double percentile(int pct) {
    std::lock_guard l(m);
    if (latencies_us.empty()) return -1;
    std::sort(latencies_us.begin(), latencies_us.end());
    return latencies_us[latencies_us.size() * static_cast<std::size_t>(pct) / 100];
  }
};

// Published from a task on the io threads, as the session's stream reader does, each packet stamped just before
// it is sent.
// Returns the publishing thread's mean CPU time inside one send, in microseconds.
double publish_for(MediaBroadcast& video, DeviceSession* session) {
  std::promise<void> done;
  double send_cpu_s = 0;
  Runtime::global().spawn([&]() -> asio::awaitable<void> {
    MediaPacket p(PACKET, 0x41);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = std::chrono::microseconds(1'000'000 / FPS);
    auto next = Clock::now();
    for (int i = 0; i < FPS * SECONDS; ++i) {
      const std::int64_t t = now_ns();
      std::memcpy(p.data(), &t, sizeof t);
      if (session) session->frame_count.fetch_add(1);
      const double cpu0 = thread_cpu_seconds();
      video.send(p);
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

void report(benchmark::State& state, Viewers& v, double cpu, double send_cpu_us) {
  state.counters["send_cpu_us"] = send_cpu_us;
  const double gb = static_cast<double>(v.bytes.load()) / 1e9;
  state.counters["cpu_s_per_GB"] = gb > 0 ? cpu / gb : -1;
  state.counters["p50_latency_us"] = v.percentile(50);
  state.counters["p99_latency_us"] = v.percentile(99);
  state.counters["GB_sent"] = gb;
}

void BM_RelayFanout32(benchmark::State& state) {
  for (auto _ : state) {
    auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent", std::nullopt, nullptr);
    RelayState relay;
    const auto port = relay_start(relay, manager, RelayConfig{})->port;
    auto viewers = std::make_shared<Viewers>();  // outlives the detached readers' last use
    Viewers& v = *viewers;
    v.start(port, "/stream?device=127.0.0.1:9999", VIEWERS);
    auto s = manager->find_session("127.0.0.1:9999");
    const double cpu0 = process_cpu_seconds();
    const double send_cpu_us = publish_for(*s->video, s.get());
    report(state, v, process_cpu_seconds() - cpu0, send_cpu_us);
    v.finish();
    request_session_close(*s);
  }
}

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

void BM_PlainBeastFanout32(benchmark::State& state) {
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
    v.start(port, "/", VIEWERS);
    const double cpu0 = process_cpu_seconds();
    const double send_cpu_us = publish_for(*video, nullptr);
    report(state, v, process_cpu_seconds() - cpu0, send_cpu_us);
    v.finish();
    video->close();
  }
}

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
BENCHMARK(BM_GroupTap)->Arg(24)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
