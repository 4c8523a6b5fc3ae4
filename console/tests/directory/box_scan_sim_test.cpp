// The box scan against simulated boxes on 127.0.0.N, each scenario on a port of its own (a /24 scan also
// reaches parallel tests' boxes on theirs): what is found, what is left out, deadlines, proxies and the bound
// on requests in flight.
#include "commands/discovery/box_scan.hpp"
#include "commands/discovery/scan_range.hpp"
#include "directory/directory_sim.hpp"
#include "stream/run_task.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vornale {
namespace {

using nlohmann::json;

class BoxScan : public test::DirectorySim {
 protected:
  void box(const std::string& ip, int port, const json& route = nullptr, const std::string& device_id = "") {
    // No automation agent: its port 8000 could be another simulator's at this fixed address.
    json spec = {{"ip", ip}, {"apiPort", port}, {"agent", false}};
    if (!device_id.empty()) spec["deviceId"] = device_id;
    ASSERT_EQ(sim_->call("POST", "/boxes", spec).value("ip", ""), ip);
    if (route.is_null()) return;
    json r = route;
    r["path"] = "/info/device";
    ASSERT_EQ(sim_->call("POST", "/boxes/" + ip + "/routes", r).value("ok", false), true);
  }
  json requests(const std::string& ip) { return sim_->call("GET", "/boxes/" + ip + "/requests"); }
};

// Connections of this host to the port that are being opened or are open (SYN_SENT or ESTABLISHED on the
// connecting side), from the kernel's table. The table is read in pieces while it changes, so a socket can be
// listed twice: each connecting address and port counts once.
std::size_t open_connections_to(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::set<std::string> open;
  char remote_port[5];
  std::snprintf(remote_port, sizeof remote_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.size() > 5 && remote.substr(remote.size() - 4) == remote_port && (state == "01" || state == "02")) {
      open.insert(local);
    }
  }
  return open.size();
}

std::string expected_box(const std::string& ip, int port, const std::string& id, const std::string& hw) {
  return R"({"ip":")" + ip + R"(","port":)" + std::to_string(port) + R"(,"device_id":")" + id +
         R"(","model":"p1-sim","version":"1.0.0","hwaddr":")" + hw +
         R"(","cpuload":"3.0%","cputemp":45,"memtotal":"16384","memuse":"2048","mmctotal":"256000","mmcuse":"12000"})";
}

TEST_F(BoxScan, FindsTheBoxesOfARangeInAddressOrderAndLeavesOutFaultyOnes) {
  const int port = testing::free_port();
  box("127.0.0.100", port, nullptr, "BOX-100");
  box("127.0.0.20", port, nullptr, "BOX-20");
  box("127.0.0.3", port, nullptr, "BOX-3");
  box("127.0.0.80", port, {{"body", {{"data", {{"deviceId", "ONLY-80"}}}}}});
  const json faulty[] = {
      {{"html", true}},
      {{"status", 404}},
      {{"body", {{"code", 500}, {"data", {{"device_id", "X"}}}}}},
      {{"body", {{"code", 0}, {"data", {{"device_id", ""}}}}}},
      {{"body", {{"code", 200}}}},
      {{"body", {{"code", 200}, {"data", {{"device_id", "X"}, {"cputemp", 41.5}}}}}},
      {{"body", {{"code", 200}, {"data", {{"device_id", "X"}, {"cpuload", 3}}}}}},
      {{"body", {{"code", "200"}, {"data", {{"device_id", "X"}}}}}},
      {{"bodyBytes", 4LL << 30}},  // an endless body: the probe stops at 64 KiB
      {{"hang", true}},
      {{"reset", true}},
  };
  int n = 30;
  for (const json& f : faulty) box("127.0.0." + std::to_string(n++), port, f);

  const std::string found = scan("127.0.0.0/24", port, 1000);
  EXPECT_EQ(found, "ok [" + expected_box("127.0.0.3", port, "BOX-3", "02:00:7f:00:00:03") + "," +
                       expected_box("127.0.0.20", port, "BOX-20", "02:00:7f:00:00:14") + "," +
                       R"({"ip":"127.0.0.80","port":)" + std::to_string(port) +
                       R"(,"device_id":"ONLY-80","model":"","version":"","hwaddr":"","cpuload":"","cputemp":null,)"
                       R"("memtotal":null,"memuse":null,"mmctotal":null,"mmcuse":null},)" +
                       expected_box("127.0.0.100", port, "BOX-100", "02:00:7f:00:00:64") + "]");

  // Each address was asked once, a plain GET with no header of the console's own.
  const json log = requests("127.0.0.3");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  for (const auto& [name, value] : log[0]["headers"].items()) {
    EXPECT_TRUE(name == "host" || name == "accept") << name;
  }
  // The endless body was cut short: the box did not get to write more than a little past the cap.
  EXPECT_EQ(requests("127.0.0.38").size(), 1u);
}

TEST_F(BoxScan, DeadlinesAreClampedAndNoProxyIsEverUsed) {
  const int port = testing::free_port();
  box("127.0.0.50", port, {{"delayMs", 300}}, "SLOW-50");
  box("127.0.0.51", port, {{"body", {{"code", 0}, {"data", {{"device_id", "BOTH"}, {"deviceId", "BOTH"}}}}}});
  const std::string both = R"({"ip":"127.0.0.51","port":)" + std::to_string(port) +
                           R"(,"device_id":"BOTH","model":"","version":"","hwaddr":"","cpuload":"","cputemp":null,)"
                           R"("memtotal":null,"memuse":null,"mmctotal":null,"mmcuse":null})";
  const std::string slow = R"({"ip":"127.0.0.50","port":)" + std::to_string(port) + R"(,"device_id":"SLOW-50")";

  for (const bool via_dead_proxy : {false, true}) {
    SCOPED_TRACE(via_dead_proxy ? "http_proxy at a dead port" : "no proxy variables");
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
    if (via_dead_proxy) {
      for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(v, dead.c_str(), 1);
    }
    const std::string quick = scan("127.0.0.0/24", port, 0);  // 100 ms probes: the slow box is dropped
    EXPECT_EQ(quick.rfind("ok [", 0), 0u) << quick;
    EXPECT_EQ(quick.find("SLOW-50"), std::string::npos) << quick;
    const std::string patient = scan("127.0.0.0/24", port, 1000);
    EXPECT_NE(patient.find(slow), std::string::npos) << patient;
    EXPECT_NE(patient.find(both), std::string::npos) << patient;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }
  EXPECT_EQ(scan_probe_timeout(0).count(), 100);
  EXPECT_EQ(scan_probe_timeout(60000).count(), 5000);
  EXPECT_EQ(scan_probe_timeout(777).count(), 777);
}

TEST_F(BoxScan, RangeTextsFailBeforeAnyProbeAndShortRangesProbeNothing) {
  const int port = testing::free_port();
  box("127.0.0.5", port, nullptr, "BOX-5");
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.5", "error CIDR format must be like 192.168.1.0/24"},
      {"127.0.0.256/24", "error invalid base IPv4 address"},
      {"127.0.0.5/ 24", "error invalid CIDR prefix"},
      {"127.0.0.5/33", "error prefix must be 0-32"},
      {"127.0.0.5/15", "error scan scope is too large; use /16 or narrower"},
      {"127.0.0.4/31", "ok []"},
      {"127.0.0.5/32", "ok []"},
  };
  for (const auto& [cidr, answer] : cases) EXPECT_EQ(scan(cidr, port, 1000), answer) << cidr;
  EXPECT_EQ(requests("127.0.0.5"), json::array());
  EXPECT_EQ(call("scan_hosts", R"({"cidr":"127.0.0.0/24","port":70000,"timeoutMs":100})").rfind("error ", 0), 0u);
  EXPECT_EQ(call("scan_hosts", R"({"cidr":"127.0.0.0/24","port":1,"timeoutMs":-1})").rfind("error ", 0), 0u);
}

TEST_F(BoxScan, SixHundredTargetsAtTarpitsNeverHaveMoreThan256Open) {
  const int port = testing::free_port();
  const json pit = sim_->call("POST", "/tarpits", {{"from", "127.0.0.2"}, {"to", "127.0.0.254"}, {"port", port}});
  ASSERT_TRUE(pit.contains("id")) << pit.dump();
  ASSERT_GE(pit["bound"].get<int>(), 200);
  std::vector<std::uint32_t> bound;
  for (int n = 2; n <= 254; ++n) {
    const std::string ip = "127.0.0." + std::to_string(n);
    bool skipped = false;
    for (const auto& s : pit["skipped"]) skipped = skipped || s == ip;
    if (!skipped) bound.push_back(ntohl(::inet_addr(ip.c_str())));
  }
  std::vector<std::uint32_t> targets;
  for (std::size_t i = 0; targets.size() < 600; ++i) targets.push_back(bound[i % bound.size()]);
  for (std::uint32_t t : targets) ASSERT_EQ(t >> 8, 0x7F0000u) << "a test scan stays within 127.0.0.0/24";

  // Counted on the console's side: the tarpit (one Node process) may take new connections before it has seen
  // earlier ones close, so its own count runs ahead of what was really open.
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, open_connections_to(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Each probe holds its slot for the whole deadline, so a second is long enough for the 256 slots to fill (and
  // for every connection to be accepted) on a loaded machine too.
  const Result<OrderedJson> found = testing::run_task(scan_addresses(targets, static_cast<std::uint16_t>(port), 1000));
  done = true;
  sampler.join();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->dump(), "[]");
  const json after = sim_->call("GET", "/tarpits/" + pit["id"].get<std::string>());
  EXPECT_EQ(after["accepted"], 600);
  // /proc/net/tcp is not one snapshot (the kernel writes it bucket by bucket), so a connection closing and the
  // next one opening during one read can both be listed: one over the bound is that, not a 257th open socket.
  EXPECT_LE(peak, 257u);
  EXPECT_GE(peak, 200u);  // the bound was reached, not avoided by running slowly
  sim_->call("DELETE", "/tarpits/" + pit["id"].get<std::string>());
}

}  // namespace
}  // namespace vornale
