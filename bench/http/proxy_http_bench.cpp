// proxy_http against one simulated box: GET /info/device 1,000 times serially and 32 at a time through the
// dispatcher, with p50/p99 and requests per second, next to a bare libcurl multi loop doing the same, and the
// number of TCP connections the box saw from the console afterwards. Run by hand: build/bench/http/bench_proxy_http
#include "commands/families.hpp"
#include "dispatch/dispatcher.hpp"
#include "sim_harness.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;
// No width may exceed this: run starts one request per slot at once and waits for the finished
// count to equal it exactly.
constexpr int CALLS = 1000;

struct Done : vornale::Responder {
  std::function<void(bool)> on_done;
  void resolve(std::string) override { on_done(true); }
  void reject(std::string) override { on_done(false); }
};

// Built once, on first use, which the warm-up in main triggers before anything is timed.
const vornale::Dispatcher& dispatcher() {
  static const vornale::Dispatcher d([] {
    auto rows = vornale::http_proxy_commands();
    return std::vector<vornale::CommandRow>(rows.begin(), rows.end());
  }());
  return d;
}

// A failed request is counted in failures and still leaves its latency in ms.
struct Run {
  std::vector<double> ms;
  double seconds = 0;
  int failures = 0;
};

// CALLS requests with `width` in flight; each one's latency in ms.
template <class Start>
Run run(int width, Start start) {
  Run r;
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  const auto t0 = Clock::now();
  // Sends one request; its completion launches the next, so each of the `width` chains keeps one
  // in flight. At width 32 the loop below starts 32 requests and the callbacks the other 968.
  std::function<void()> launch = [&] {
    const auto begin = Clock::now();
    start([&, begin](bool ok) {
      std::unique_lock l(m);
      r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      r.failures += !ok;
      ++finished;
      // The next request is claimed under the lock, so chains finishing together cannot start more
      // than CALLS between them.
      const bool more = started < CALLS;
      if (more) ++started;
      // Unlocked before launch, because a request that completes inside start would run this
      // callback again on the same thread and block on m.
      l.unlock();
      if (more) launch();
      cv.notify_all();
    });
  };
  {
    // All first requests are claimed before any is sent. A callback may run while the loop below
    // is still launching, and must already see them as started.
    std::lock_guard l(m);
    started = width;
  }
  for (int i = 0; i < width; ++i) launch();
  std::unique_lock l(m);
  cv.wait(l, [&] { return finished == CALLS; });
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

// Sorts its own copy. With 1000 samples, p50 is index 500 and p99 index 990.
void report(const char* name, Run r) {
  std::sort(r.ms.begin(), r.ms.end());
  std::printf("%-28s p50 %.3f ms  p99 %.3f ms  %.0f req/s  failures %d\n", name, r.ms[r.ms.size() / 2],
              r.ms[r.ms.size() * 99 / 100], CALLS / r.seconds, r.failures);
}

// The bare baseline: one multi handle on its own thread, easy handles reused from a pool.
Run curl_loop(const std::string& url, int width) {
  Run r;
  CURLM* multi = curl_multi_init();
  std::vector<Clock::time_point> began(static_cast<std::size_t>(width));
  std::vector<CURL*> easies;
  // Discards the body. libcurl treats any return value other than the size it passed as a write
  // error. The plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  const auto sink = +[](char*, std::size_t s, std::size_t n, void*) { return s * n; };
  int started = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < width; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    // Carries the slot number with the handle, so that a completion can find its start time in
    // began.
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    easies.push_back(e);
    began[static_cast<std::size_t>(i)] = Clock::now();
    curl_multi_add_handle(multi, e);
    ++started;
  }
  int finished = 0;
  while (finished < CALLS) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      r.failures += msg->data.result != CURLE_OK;
      void* priv = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
      const auto slot = static_cast<std::size_t>(reinterpret_cast<intptr_t>(priv));
      r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began[slot]).count());
      ++finished;
      // The message is no longer valid after this call, so its result and handle are read first. A
      // finished handle must be removed and added again to run once more; its connection stays in
      // the multi handle's pool for reuse.
      curl_multi_remove_handle(multi, e);
      if (started < CALLS) {
        ++started;
        began[slot] = Clock::now();
        curl_multi_add_handle(multi, e);
      }
    }
    // Skipped after the last completion, so no idle wait of up to 100 ms enters the total time.
    if (finished < CALLS) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  return r;
}

// Established connections whose far end is ip:port (the console's side of each connection to the box).
int connections_to(const std::string& ip, int port) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  char want[32];
  std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  int n = 0;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    // State 01 is an established connection. Only the remote column is compared, so the box's own
    // end, where this address is the local one, is not counted.
    n += remote == want && state == "01";
  }
  return n;
}

}  // namespace

int main() {
  if (!vornale::testing::sim_available()) {
    std::fprintf(stderr, "the simulator (sim/) is not available\n");
    return 1;
  }
  vornale::testing::Sim sim;
  const auto box = sim.call("POST", "/boxes", nlohmann::json::object());
  if (!sim.ok() || !box.contains("ip")) {
    std::fprintf(stderr, "the simulator did not start a box\n");
    return 1;
  }
  const std::string ip = box["ip"], base = "http://" + ip + ":8000";
  const std::string args =
      nlohmann::json{{"request", {{"baseUrl", base}, {"method", "GET"}, {"path", "/info/device"}}}}.dump();
  const auto relay = [&](std::function<void(bool)> done) {
    auto responder = std::make_shared<Done>();
    responder->on_done = std::move(done);
    vornale::Invoke invoke;
    invoke.command = "proxy_http";
    invoke.body = args;
    invoke.responder = responder;
    dispatcher().dispatch(std::move(invoke));
  };
  run(4, relay);  // warm-up: runtime, client and pool
  const Run relay_serial = run(1, relay);
  const Run relay_32 = run(32, relay);
  // Counted before curl_loop opens connections of its own to the same address and port.
  const int relay_connections = connections_to(ip, 8000);
  const Run curl_serial = curl_loop(base + "/info/device", 1);
  const Run curl_32 = curl_loop(base + "/info/device", 32);
  report("proxy_http serial", relay_serial);
  report("bare libcurl serial", curl_serial);
  report("proxy_http 32 at a time", relay_32);
  report("bare libcurl 32 at a time", curl_32);
  // Both sides make the same number of calls, so the time ratio is proxy_http's request rate
  // relative to libcurl's: 0.8 s against 1.0 s gives 0.80.
  std::printf("ratio serial %.2f, 32 at a time %.2f (aim >= 0.8)\n", curl_serial.seconds / relay_serial.seconds,
              curl_32.seconds / relay_32.seconds);
  std::printf("connections the console holds to the box after the runs: %d\n", relay_connections);
  return 0;
}
