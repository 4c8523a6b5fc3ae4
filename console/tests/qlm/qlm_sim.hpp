#pragma once
// The vendor account commands through a dispatcher of their rows, against the simulator's vendor host (HTTPS
// with the test CA) and a fresh main database per test. Answers read "ok <json text>" or "error <text>".
#include "commands/families.hpp"
#include "db/main_db.hpp"
#include "db/temp_folder.hpp"
#include "directory/directory_harness.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vornale::test {

class QlmSim : public ::testing::Test {
 protected:
  // One simulator for the test program: the console reads the vendor base and the CA bundle only once.
  static void SetUpTestSuite() {
    static testing::Sim* shared = start_sim();
    sim_ = shared;
  }
  static testing::Sim* start_sim() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    if (!testing::sim_available()) return nullptr;
    auto* sim = new testing::Sim();  // lives until the program ends
    const nlohmann::json vendor = sim->ok() ? sim->call("POST", "/vendor") : nlohmann::json();
    if (!vendor.contains("httpsBase")) return nullptr;
    ::setenv("VORNALE_VENDOR_BASE", vendor["httpsBase"].get<std::string>().c_str(), 1);
    ::setenv("SSL_CERT_FILE", vendor["caFile"].get<std::string>().c_str(), 1);
    return sim;
  }

  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "simulator not available";
    auto db = main_db_open(db_folder());
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    app_.states().manage(db_);
    account({{"reset", true}});
    requests();
  }
  // Where the main database lives: a fresh folder per test unless a fixture keeps it longer.
  virtual std::filesystem::path db_folder() const { return dir_.path(); }

  void TearDown() override {
    if (!sim_) return;
    for (const auto& r : routes_) sim_->call("POST", "/vendor/routes", {{"route", r}});
  }

  std::string call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return call_command(dispatcher_, &app_, command, args.dump());
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string answer = call(command, args);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << command << ": " << answer;
    return answer.rfind("ok ", 0) == 0 ? nlohmann::json::parse(answer.substr(3)) : nlohmann::json();
  }

  void account(const nlohmann::json& body) { sim_->call("POST", "/vendor/account", body); }
  void user(const std::string& uname, const std::string& password, nlohmann::json extra = nlohmann::json::object()) {
    extra["uname"] = uname;
    extra["password"] = password;
    account({{"users", {extra}}});
  }
  // Knobs for one action ("login", ...) or, given a path, for that path.
  void route(const std::string& action_or_path, nlohmann::json knobs) {
    const std::string r = action_or_path[0] == '/' ? action_or_path : "/api/api.php?type=" + action_or_path;
    knobs["route"] = r;
    sim_->call("POST", "/vendor/routes", knobs);
    routes_.push_back(r);
  }
  // The request log, cleared.
  nlohmann::json requests() {
    auto log = sim_->call("GET", "/vendor/requests");
    sim_->call("DELETE", "/vendor/requests");
    return log;
  }
  // Each logged request's action type ("list" for the seat listing).
  static std::vector<std::string> kinds(const nlohmann::json& log) {
    std::vector<std::string> out;
    for (const auto& r : log) {
      if (r["path"] == "/pc/ajax.php") {
        out.push_back("list");
        continue;
      }
      std::string type = "?";
      for (const auto& p : r["pairs"]) {
        if (p[0] == "type") type = p[1];
      }
      out.push_back(type);
    }
    return out;
  }
  // A value of the request's pairs.
  static std::string pair_of(const nlohmann::json& r, const std::string& key) {
    for (const auto& p : r["pairs"]) {
      if (p[0] == key) return p[1];
    }
    return "<none>";
  }

  // A header of a logged request ("<none>" when absent).
  static std::string header_of(const nlohmann::json& r, const std::string& name) {
    for (const auto& h : r["headers"]) {
      std::string n = h[0];
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return h[1];
    }
    return "<none>";
  }

  std::string sql_text(const std::string& sql) {
    auto lock = db_->db.lock();
    auto r = sqlite::query_text(**lock, sql);
    return r.ok() && *r ? **r : "<none>";
  }
  void exec(const std::string& sql) {
    auto lock = db_->db.lock();
    ASSERT_TRUE((*lock)->exec(sql).ok());
  }

  static std::vector<CommandRow> rows() {
    auto family = qlm_renew_commands();
    return {family.begin(), family.end()};
  }

  static inline testing::Sim* sim_ = nullptr;
  Dispatcher dispatcher_{rows()};
  TempFolder dir_;
  FakeApp app_;
  std::shared_ptr<AliasDb> db_;
  std::vector<std::string> routes_;
};

}  // namespace vornale::test
