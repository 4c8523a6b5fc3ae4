#pragma once
// One simulator for the whole test program: the member service (HTTPS, test CA), one box with its echo and
// scripted routes, and a logging forward proxy. The console is pointed at them before its first request:
// VORNALE_MEMBER_BASE at the member service, SSL_CERT_FILE at the test CA. Calls go through the dispatcher.
#include "common/fake_app.hpp"
#include "db/alias_db.hpp"
#include "dispatch/dispatcher.hpp"
#include "stream/sim_harness.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornale::test {

struct HttpSim {
  testing::Sim sim;
  nlohmann::json member;  // {ip, port, base, untrustedBase, caFile}
  nlohmann::json proxy;   // {ip, port, url}
  std::string box_ip;
  std::string box_base;  // http://<box>:8000
  std::filesystem::path app_data;
  std::shared_ptr<AliasDb> db;

  nlohmann::json script(const std::string& name, nlohmann::json script) const;  // sets /sim/script/<name>
  nlohmann::json script_log() const;
  nlohmann::json member_requests() const;  // and clears the log
  void member_route(nlohmann::json knobs) const;
};

// The simulator, started once; tests skip themselves when it cannot run.
HttpSim* http_sim();

// A per-call channel whose page can go away.
class FrameSink : public ChannelTransport {
 public:
  bool deliver(std::uint32_t, std::uint64_t, std::string json_text) override;
  void end(std::uint32_t, std::uint64_t) override {}
  std::vector<std::string> frames();
  void go_away() { gone_ = true; }
  // Waits until at least n frames arrived.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::atomic<bool> gone_{false};
};

// A command on its way: its answer, "ok <json>" or "error <text>", once it comes.
class PendingCall : public Responder {
 public:
  void resolve(std::string json_text) override { set("ok " + json_text); }
  void reject(std::string message) override { set("error " + message); }
  std::string wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  void set(std::string a);
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

std::shared_ptr<PendingCall> start_call(const std::string& command, const nlohmann::json& args,
                                        std::shared_ptr<FrameSink> frames = nullptr);

// One command through the dispatcher, waited for.
std::string call(const std::string& command, const nlohmann::json& args,
                 std::shared_ptr<FrameSink> frames = nullptr, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> task);

// The number of threads of this process.
int thread_count();

// The value of a header in a logged request's [[name, value], ...] list ("<none>" when absent).
std::string header_of(const nlohmann::json& entry, const std::string& name);

// Starts a test with `sim`, or skips it when the simulator cannot run here.
#define NEED_SIM()                                    \
  test::HttpSim* sim = test::http_sim();              \
  if (!sim) GTEST_SKIP() << "simulator not available"


}  // namespace vornale::test

#include "common/run_task.hpp"
