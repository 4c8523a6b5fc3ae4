#pragma once
// One simulated box for the transfer tests, the backup and model-pack commands through a dispatcher of their
// rows, the transfer registry and a main database in a test application. Answers read "ok <json>" or
// "error <text>"; channel messages are kept per channel id.
#include "common/fake_app.hpp"
#include "dispatch/dispatcher.hpp"
#include "setup/states/backup_transfers.hpp"
#include "db/alias_db.hpp"
#include "stream/sim_harness.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornale::test {

class ChannelLog : public ChannelTransport {
 public:
  bool deliver(std::uint32_t id, std::uint64_t, std::string json_text) override;
  void end(std::uint32_t, std::uint64_t) override {}
  std::vector<nlohmann::json> messages(std::uint32_t id);
  std::vector<std::string> texts(std::uint32_t id);  // as sent, keys in their order
  bool wait_count(std::uint32_t id, std::size_t n, std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::vector<std::string>> by_id_;
};

class PendingAnswer : public Responder {
 public:
  void resolve(std::string json_text) override { set("ok " + json_text); }
  void reject(std::string message) override { set("error " + message); }
  std::string wait(std::chrono::seconds limit = std::chrono::seconds(60));
  bool done();

 private:
  void set(std::string a);
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

struct TransferSim {
  testing::Sim sim;
  std::string box_ip;
  std::string base;  // http://<box>:8000
  std::filesystem::path scratch;
  std::shared_ptr<AliasDb> db;
  std::shared_ptr<BackupTransfers> transfers;
  FakeApp app;

  nlohmann::json control(const nlohmann::json& body) const;  // POST /boxes/<ip>/transfers
  nlohmann::json log() const;                                 // the transfer log
  std::shared_ptr<PendingAnswer> start(const std::string& command, const nlohmann::json& args,
                                       std::shared_ptr<ChannelLog> channels = nullptr);
  std::string call(const std::string& command, const nlohmann::json& args, std::shared_ptr<ChannelLog> channels = nullptr);
};

// The simulator, started once; null when it cannot run here.
TransferSim* transfer_sim();

inline const char* channel_ref(int id) {
  static const char* refs[] = {"__CHANNEL__:0", "__CHANNEL__:1", "__CHANNEL__:2", "__CHANNEL__:3"};
  return refs[id];
}

std::string sha256_file(const std::filesystem::path& p);

#define NEED_TRANSFER_SIM()                                 \
  test::TransferSim* sim = test::transfer_sim();            \
  if (!sim) GTEST_SKIP() << "simulator not available"

}  // namespace vornale::test
