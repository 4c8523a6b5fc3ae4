// Swipes on 24 RTSP channels at once, run by hand (build/bench/stream/relay/bench_rtsp_swipes): 24 controlling viewers
// of simulated instances, each with its box control port pointed at a UDP socket of this program on the box's
// address, so the kernel stamps every datagram's arrival. Each round every viewer sends one swipe; reported:
// p99 of |gap − 12 ms| between a swipe's moves (and its last move and release), and p99 of the time from the
// viewer's message leaving to its first datagram arriving.
#include "stream/relay/relay_listener.hpp"
#include "stream/session/session_manager.hpp"

#include "stream/relay/relay_ws_client.hpp"
#include "stream/sim_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

using namespace vornale;
using namespace std::chrono_literals;
constexpr int CHANNELS = 24;
constexpr int ROUNDS = 20;
constexpr int SLOTS_PER_BOX = 12;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A UDP socket on the box's address whose datagrams carry the kernel's arrival time.
struct StampedSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit StampedSocket(const std::string& ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~StampedSocket() { ::close(fd); }
  // Arrival times (ms, wall clock) of the next `count` datagrams, or fewer after 5 s without one.
  std::vector<double> receive(int count) {
    std::vector<double> at;
    while (static_cast<int>(at.size()) < count) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      char data[128], control[256];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd, &msg, 0) <= 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at.push_back(static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
        }
    }
    return at;
  }
};

void BM_SwipesOn24Channels(benchmark::State& state) {
  if (!testing::sim_available()) return state.SkipWithError("sim/ is absent");
  ::setenv("VORNALE_RTSP_USER", "abcd", 1);
  ::setenv("VORNALE_RTSP_PASSWORD", "wxyz", 1);
  testing::Sim sim;
  if (!sim.ok()) return state.SkipWithError("the simulator did not start");
  auto manager = SessionManager::create("/usr/bin/adb", "/nonexistent/scrcpy-server", std::nullopt, nullptr);
  RelayState relay;
  auto started = relay_start(relay, manager, RelayConfig{{"vornale://localhost"}});
  if (!started) return state.SkipWithError(started.error().c_str());

  std::vector<std::unique_ptr<StampedSocket>> sockets;
  std::vector<std::unique_ptr<test::Client>> viewers;
  std::string ip;
  for (int i = 0; i < CHANNELS; ++i) {
    if (i % SLOTS_PER_BOX == 0) ip = sim.call("POST", "/boxes", {{"slots", SLOTS_PER_BOX}}).value("ip", "");
    const auto inst = sim.add_instance(ip, i % SLOTS_PER_BOX + 1,
                                       {{"knobs", {{"rtsp", {{"user", "abcd"}, {"password", "wxyz"}, {"fps", 5}}}}}});
    if (!inst.contains("rtspPort")) return state.SkipWithError(("the simulator made too few instances: " + inst.dump()).c_str());
    sockets.push_back(std::make_unique<StampedSocket>(ip));
    viewers.push_back(std::make_unique<test::Client>());
    const auto target = "/stream?engine=rtsp&device=" + ip + ":" + std::to_string(inst["rtspPort"].get<int>()) +
                        "&ctrlPort=" + std::to_string(sockets.back()->port);
    if (viewers.back()->connect(started->port, target) != "" || !viewers.back()->read(30s))
      return state.SkipWithError("a viewer did not get its stream");
  }

  std::vector<double> gap_error, first_datagram;
  int missed = 0;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<double> sent(CHANNELS);
      for (int i = 0; i < CHANNELS; ++i) {
        sent[i] = wall_ms();
        viewers[i]->send_text(R"({"op":"swipe","x1":100,"y1":200,"x2":600,"y2":1100})");
      }
      for (int i = 0; i < CHANNELS; ++i) {
        const auto at = sockets[i]->receive(14);
        if (at.size() != 14) {
          ++missed;
          continue;
        }
        first_datagram.push_back(at[0] - sent[i]);
        for (int k = 1; k < 13; ++k) gap_error.push_back(std::abs(at[k + 1] - at[k] - 12.0));
      }
    }
  }
  state.counters["swipes"] = static_cast<double>(first_datagram.size());
  state.counters["missed"] = missed;
  state.counters["gap_err_p50_ms"] = percentile(gap_error, 0.5);
  state.counters["gap_err_p99_ms"] = percentile(gap_error, 0.99);
  state.counters["relay_to_datagram_p50_ms"] = percentile(first_datagram, 0.5);
  state.counters["relay_to_datagram_p99_ms"] = percentile(first_datagram, 0.99);
}
BENCHMARK(BM_SwipesOn24Channels)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
