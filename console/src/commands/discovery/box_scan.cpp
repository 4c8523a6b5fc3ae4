#include "commands/discovery/box_scan.hpp"

#include "commands/discovery/scan_range.hpp"
#include "http/curl_driver.hpp"
#include "http/http_client.hpp"
#include "support/bounded_queue.hpp"
#include "support/runtime.hpp"

#include <algorithm>
#include <memory>

namespace vornale {

namespace {

constexpr std::uint64_t PROBE_TIMEOUT_MIN_MS = 100;
constexpr std::uint64_t PROBE_TIMEOUT_MAX_MS = 5000;

using Found = std::optional<ScannedBox>;

// Parameters by value: they live in the task's own frame for as long as it runs.
boost::asio::awaitable<void> probe_task(std::shared_ptr<BoundedQueue<Found>> finished, std::uint32_t ip,
                                        std::uint16_t port, std::chrono::milliseconds timeout) {
  Found box;
  try {
    box = co_await probe_box(ip, port, timeout);
  } catch (...) {
  }
  (void)finished->try_send(std::move(box));
}

}  // namespace

std::chrono::milliseconds scan_probe_timeout(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp(timeout_ms, PROBE_TIMEOUT_MIN_MS, PROBE_TIMEOUT_MAX_MS));
}

boost::asio::awaitable<std::optional<ScannedBox>> probe_box(std::uint32_t ip, std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = "http://" + ipv4_text(ip) + ":" + std::to_string(port) + "/info/device";
  req.timeout = timeout;
  req.proxy = http::Proxy::DIRECT;
  req.max_redirects = 0;
  // One request per address: a pooled connection would stay open at the box after the probe.
  req.fresh_connection = true;
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return std::nullopt;
  std::unique_ptr<http::Exchange> x = std::move(*started);
  Result<http::ResponseHead> head = co_await x->head();
  if (!head || head->status < 200 || head->status > 299) co_return std::nullopt;
  // Read no further than the cap: anything longer is not a box's answer, however fast it streams.
  std::string body;
  for (;;) {
    Result<std::string> piece = co_await x->read();
    if (!piece) co_return std::nullopt;
    if (piece->empty()) break;
    body += *piece;
    if (body.size() > BOX_INFO_BODY_MAX) {
      x->cancel();
      co_return std::nullopt;
    }
  }
  co_return read_box_info(ip, port, head->status, body);
}

boost::asio::awaitable<Result<OrderedJson>> scan_addresses(std::vector<std::uint32_t> hosts, std::uint16_t port,
                                                           std::uint64_t timeout_ms) {
  if (hosts.empty()) co_return OrderedJson::array();
  auto driver = http::Driver::get();
  if (!driver) co_return driver.failure();
  const std::chrono::milliseconds timeout = scan_probe_timeout(timeout_ms);

  // Each probe answers into the queue as it finishes, which frees its slot for the next address.
  auto finished = std::make_shared<BoundedQueue<Found>>(SCAN_IN_FLIGHT + 1);
  std::size_t next = 0;
  auto start_next = [&] { Runtime::global().spawn(probe_task(finished, hosts[next++], port, timeout)); };
  while (next < hosts.size() && next < SCAN_IN_FLIGHT) start_next();

  std::vector<ScannedBox> boxes;
  for (std::size_t done = 0; done < hosts.size(); ++done) {
    std::optional<Found> result = co_await finished->recv();
    if (!result) break;
    if (*result) boxes.push_back(std::move(**result));
    if (next < hosts.size()) start_next();
  }
  co_return scanned_boxes_json(std::move(boxes));
}

boost::asio::awaitable<Result<OrderedJson>> scan_hosts(std::string cidr, std::uint16_t port, std::uint64_t timeout_ms) {
  Result<std::vector<std::uint32_t>> hosts = scan_targets(cidr);
  if (!hosts) co_return hosts.failure();
  auto scan = scan_addresses(std::move(*hosts), port, timeout_ms);
  co_return co_await std::move(scan);
}

}  // namespace vornale
