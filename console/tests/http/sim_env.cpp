#include "http/sim_env.hpp"

#include "commands/families.hpp"
#include "db/main_db.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

namespace vornale::test {

namespace {

HttpSim* g_sim = nullptr;

class HttpSimEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!testing::sim_available()) return;
    auto s = std::make_unique<HttpSim>();
    if (!s->sim.ok()) return;
    s->member = s->sim.call("POST", "/member", nlohmann::json::object());
    s->proxy = s->sim.call("POST", "/proxies", nlohmann::json::object());
    const auto box = s->sim.call("POST", "/boxes", nlohmann::json::object());
    if (!s->member.contains("base") || !s->proxy.contains("url") || !box.contains("ip")) return;
    s->box_ip = box["ip"].get<std::string>();
    s->box_base = "http://" + s->box_ip + ":8000";
    // Before the console's first request: the client reads these once.
    ::setenv("VORNALE_MEMBER_BASE", s->member["base"].get<std::string>().c_str(), 1);
    ::setenv("SSL_CERT_FILE", s->member["caFile"].get<std::string>().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    char dir[] = "/tmp/vornale-http-XXXXXX";
    if (!::mkdtemp(dir)) return;
    s->app_data = dir;
    auto db = main_db_open(s->app_data);
    if (!db) return;
    s->db = *db;
    g_sim = s.release();
  }
  void TearDown() override {
    if (!g_sim) return;
    std::error_code ec;
    std::filesystem::remove_all(g_sim->app_data, ec);
    delete g_sim;
    g_sim = nullptr;
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new HttpSimEnvironment);

const Dispatcher& dispatcher() {
  static const Dispatcher d([] {
    std::vector<CommandRow> rows;
    for (auto family : {auth_commands(), http_proxy_commands()}) rows.insert(rows.end(), family.begin(), family.end());
    return rows;
  }());
  return d;
}

FakeApp& app() {
  static FakeApp* a = [] {
    auto* fake = new FakeApp();
    if (g_sim) fake->states().manage(g_sim->db);
    return fake;
  }();
  return *a;
}

}  // namespace

HttpSim* http_sim() { return g_sim; }

nlohmann::json HttpSim::script(const std::string& name, nlohmann::json s) const {
  s["name"] = name;
  return sim.call("POST", "/boxes/" + box_ip + "/scripts", s);
}
nlohmann::json HttpSim::script_log() const { return sim.call("GET", "/boxes/" + box_ip + "/script-log"); }
nlohmann::json HttpSim::member_requests() const {
  auto log = sim.call("GET", "/member/requests");
  sim.call("DELETE", "/member/requests");
  return log;
}
void HttpSim::member_route(nlohmann::json knobs) const { sim.call("POST", "/member/routes", knobs); }

bool FrameSink::deliver(std::uint32_t, std::uint64_t, std::string json_text) {
  if (gone_) return false;
  std::lock_guard l(m_);
  frames_.push_back(nlohmann::json::parse(json_text).get<std::string>());
  cv_.notify_all();
  return true;
}

std::vector<std::string> FrameSink::frames() {
  std::lock_guard l(m_);
  return frames_;
}

bool FrameSink::wait_frames(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, limit, [&] { return frames_.size() >= n; });
}

std::string PendingCall::wait(std::chrono::seconds limit) {
  std::unique_lock l(m_);
  cv_.wait_for(l, limit, [&] { return answer_.has_value(); });
  return answer_.value_or("no answer");
}

void PendingCall::set(std::string a) {
  std::lock_guard l(m_);
  answer_ = std::move(a);
  cv_.notify_all();
}

std::string call(const std::string& command, const nlohmann::json& args, std::shared_ptr<FrameSink> frames,
                 std::chrono::seconds limit) {
  return start_call(command, args, std::move(frames))->wait(limit);
}

std::shared_ptr<PendingCall> start_call(const std::string& command, const nlohmann::json& args,
                                        std::shared_ptr<FrameSink> frames) {
  auto recorder = std::make_shared<PendingCall>();
  Invoke invoke;
  invoke.command = command;
  invoke.body = args.dump();
  invoke.window_label = "main";
  invoke.responder = recorder;
  invoke.channels = frames;
  invoke.app = &app();
  if (!dispatcher().dispatch(std::move(invoke))) recorder->reject("not found");
  return recorder;
}

std::string header_of(const nlohmann::json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    std::string n = h[0];
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1];
  }
  return "<none>";
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace vornale::test
