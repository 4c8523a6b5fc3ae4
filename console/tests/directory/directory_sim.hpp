#pragma once
// The box directory's network commands against the simulator: one simulator for the test program, calls
// through a dispatcher of the discovery and image-list rows, answers read "ok <json text>" or "error <text>".
#include "commands/families.hpp"
#include "directory/directory_harness.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vornale::test {

class DirectorySim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The image list follows the system's proxy settings: none here, so requests go straight to the sim.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    if (!testing::sim_available()) return;
    sim_ = new testing::Sim();
    if (!sim_->ok()) {
      delete sim_;
      sim_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "simulator not available";
  }

  // Scans in tests stay within 127.0.0.0/24: any other range, or a prefix that the command would widen
  // beyond it (16 to 23), is refused before a probe leaves.
  std::string scan(const std::string& cidr, int port, long timeout_ms) {
    if (cidr.rfind("127.0.0.", 0) != 0) return "refused: not within 127.0.0.0/24";
    const auto slash = cidr.find('/');
    if (slash != std::string::npos) {
      std::string prefix = cidr.substr(slash + 1);
      if (!prefix.empty() && prefix[0] == '+') prefix.erase(0, 1);
      if (!prefix.empty() && prefix.size() <= 3 && prefix.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(prefix);
        if (n >= 16 && n < 24) return "refused: wider than 127.0.0.0/24";
      }
    }
    nlohmann::json args = {{"cidr", cidr}, {"port", port}, {"timeoutMs", timeout_ms}};
    return call("scan_hosts", args.dump());
  }

  std::string call(const std::string& command, const std::string& body) {
    return call_command(dispatcher_, &app_, command, body);
  }

  static std::vector<CommandRow> rows() {
    std::vector<CommandRow> rows;
    for (auto family : {discovery_commands(), mirrors_commands()}) rows.insert(rows.end(), family.begin(), family.end());
    return rows;
  }

  static inline testing::Sim* sim_ = nullptr;
  Dispatcher dispatcher_{rows()};
  FakeApp app_;
};

}  // namespace vornale::test
