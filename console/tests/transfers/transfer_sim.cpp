/*
 * Starts one simulated box for the whole test program and runs commands against it through a
 * dispatcher. The global environment creates the box, the database and the transfer registry, and
 * publishes the finished object only at the end, so after a failed step the tests find null and
 * skip. A command goes out with a PendingAnswer as its responder, and the test blocks on that
 * until the answer or the time limit comes. Faults and the transfer log go straight to the
 * simulator, past the commands under test.
 */
#include "transfers/transfer_sim.hpp"

#include "commands/families.hpp"
#include "db/main_db.hpp"

#include <openssl/evp.h>

#include <fstream>

namespace vornale::test {

namespace {

// Set as the last step of SetUp, so a non-null pointer means that every part is ready.
TransferSim* g_sim = nullptr;

class TransferSimEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Every transfer goes direct: a proxy named by the environment must not be used.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    if (!testing::sim_available()) return;
    // Held by a unique_ptr until the end, so each early return also frees what was built so far.
    auto s = std::make_unique<TransferSim>();
    if (!s->sim.ok()) return;
    const auto box = s->sim.call("POST", "/boxes", nlohmann::json::object());
    if (!box.contains("ip")) return;
    s->box_ip = box["ip"].get<std::string>();
    s->base = "http://" + s->box_ip + ":8000";
    char dir[] = "/tmp/vornale-transfer-sim-XXXXXX";
    if (!::mkdtemp(dir)) return;
    s->scratch = dir;
    auto db = main_db_open(s->scratch);
    if (!db) return;
    s->db = *db;
    s->transfers = std::make_shared<BackupTransfers>();
    s->app.states().manage(s->db);
    s->app.states().manage(s->transfers);
    g_sim = s.release();
  }
  void TearDown() override {
    // SetUp may have stopped early, and then there is nothing here to remove.
    if (!g_sim) return;
    std::error_code ec;
    std::filesystem::remove_all(g_sim->scratch, ec);
    delete g_sim;
    g_sim = nullptr;
  }
};

// Runs during static initialisation, ahead of the tests. GoogleTest owns the environment and
// deletes it, so nothing here may.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new TransferSimEnvironment);

// Built on first use and then shared, with the rows of both command families in one table.
const Dispatcher& dispatcher() {
  static const Dispatcher d([] {
    std::vector<CommandRow> rows;
    for (auto family : {cloud_backup_commands(), model_display_commands()}) rows.insert(rows.end(), family.begin(), family.end());
    return rows;
  }());
  return d;
}

}  // namespace

TransferSim* transfer_sim() { return g_sim; }

// Notifies all waiters, since several may wait for different ids or counts on the one condition
// variable.
bool ChannelLog::deliver(std::uint32_t id, std::uint64_t, std::string json_text) {
  std::lock_guard l(m_);
  by_id_[id].push_back(std::move(json_text));
  cv_.notify_all();
  return true;
}

// Parses a copy, so the lock is not held meanwhile and deliver is not blocked.
std::vector<nlohmann::json> ChannelLog::messages(std::uint32_t id) {
  std::vector<nlohmann::json> out;
  for (const auto& t : texts(id)) out.push_back(nlohmann::json::parse(t));
  return out;
}

std::vector<std::string> ChannelLog::texts(std::uint32_t id) {
  std::lock_guard l(m_);
  return by_id_[id];
}

// The condition is checked before waiting, so messages that came earlier count too. False means
// the limit passed first.
bool ChannelLog::wait_count(std::uint32_t id, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, limit, [&] { return by_id_[id].size() >= n; });
}

// "no answer" has neither prefix, so a timeout can't be taken for a command's result.
std::string PendingAnswer::wait(std::chrono::seconds limit) {
  std::unique_lock l(m_);
  cv_.wait_for(l, limit, [&] { return answer_.has_value(); });
  return answer_.value_or("no answer");
}

bool PendingAnswer::done() {
  std::lock_guard l(m_);
  return answer_.has_value();
}

void PendingAnswer::set(std::string a) {
  std::lock_guard l(m_);
  answer_ = std::move(a);
  cv_.notify_all();
}

nlohmann::json TransferSim::control(const nlohmann::json& body) const {
  return sim.call("POST", "/boxes/" + box_ip + "/transfers", body);
}

nlohmann::json TransferSim::log() const { return sim.call("GET", "/boxes/" + box_ip + "/transfer-log"); }

std::shared_ptr<PendingAnswer> TransferSim::start(const std::string& command, const nlohmann::json& args,
                                                  std::shared_ptr<ChannelLog> channels) {
  auto answer = std::make_shared<PendingAnswer>();
  Invoke invoke;
  invoke.command = command;
  invoke.body = args.dump();
  invoke.window_label = "main";
  invoke.responder = answer;
  // Without a log from the caller a private one is used, so the command always has somewhere to
  // send.
  invoke.channels = channels ? channels : std::make_shared<ChannelLog>();
  invoke.app = &app;
  // An unknown command is rejected at once. Otherwise call() would sit out the full 60 seconds.
  if (!dispatcher().dispatch(std::move(invoke))) answer->reject("not found");
  return answer;
}

std::string TransferSim::call(const std::string& command, const nlohmann::json& args, std::shared_ptr<ChannelLog> channels) {
  return start(command, args, std::move(channels))->wait();
}

std::string sha256_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  // The last read usually comes up short and fails, yet gcount() still holds its bytes, so they
  // are hashed before the loop ends.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives "af".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace vornale::test
