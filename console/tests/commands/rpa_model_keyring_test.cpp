// The AI model key in the real desktop keyring (run on a private bus with an unlocked gnome-keyring, and once
// with no bus), handed to a simulated chat-completions service.
#include "commands/rpa/model_key_store.hpp"
#include "rpa_fixture.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/keyring_phase.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::RpaStore;

const std::string KEY = "sk-тест-key ";  // non-ASCII, ending in a blank

// The simulated model endpoint: `node sim/bin/model_service.mjs`, alive while this object is.
class ModelService {
 public:
  explicit ModelService(const fs::path& dir) {
    std::ofstream(dir / "key") << KEY;
    const std::string cmd = "exec /usr/bin/node '" SIM_DIR "/bin/model_service.mjs' --key-file '" +
                            (dir / "key").string() + "' --log '" + (dir / "model.log").string() + "'";
    pipe_ = ::popen(cmd.c_str(), "r");
    std::array<char, 256> line{};
    if (pipe_ && std::fgets(line.data(), line.size(), pipe_)) {
      const Json started = Json::parse(line.data());
      url = started["url"];
      pid_ = started["pid"];
    }
  }
  ~ModelService() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  // Status code of a chat-completions POST with this key.
  int post(const std::string& key) const {
    const auto colon = url.rfind(':');
    const int port = std::stoi(url.substr(colon + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string body = R"({"model":"m","messages":[]})";
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(fd, req.data(), req.size());
    std::string head;
    char buf[256];
    for (ssize_t n; head.size() < 12 && (n = ::read(fd, buf, sizeof buf)) > 0;) head.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
  }
  std::string url;

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = -1;
};

class ModelKeyring : public RpaStore {
 protected:
  std::string save(const std::string& base, const std::string& key) {
    return await("rpa_ai_config_set", {{"configJson", Json{{"baseUrl", base}, {"model", "m"}}.dump()}, {"sk", key}});
  }
  // Whether any file of the application-data folder holds the bytes.
  bool app_data_holds(const std::string& bytes) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file() || e.path().filename() == "key") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(bytes) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ModelKeyring, TheKeyLivesInTheKeyringAndReachesOnlyItsEndpoint) {
  const ModelService service(dir_.path());
  ASSERT_FALSE(service.url.empty());
  EXPECT_EQ(save(" " + service.url + "/ ", KEY), "ok null");
  const Json binding = Json::parse(ok("rpa_setting_get", {{"key", "ai.keyBinding"}}).get<std::string>());
  EXPECT_EQ(binding, service.url + "/v1/chat/completions");

  // The store holds the exact key under its service and account.
  FILE* lookup = ::popen("secret-tool lookup service vornale-rpa account ai_sk", "r");
  std::string stored(256, '\0');
  stored.resize(std::fread(stored.data(), 1, stored.size(), lookup));
  ::pclose(lookup);
  EXPECT_EQ(stored, KEY);

  const std::string got = await("rpa_ai_sk_get", {{"expectedBase", service.url + "/v1"}});
  ASSERT_EQ(got, "ok " + Json(KEY).dump());
  EXPECT_EQ(service.post(KEY), 200);
  EXPECT_EQ(service.post("other"), 401);
  EXPECT_EQ(await("rpa_ai_sk_get", {{"expectedBase", "http://127.0.0.2:1/v1"}}),
            "error 模型连接已变更，请重新分析任务；不会向历史地址发送当前密钥");
  EXPECT_EQ(Json::parse(await("rpa_ai_config_get").substr(3))["hasSk"], true);

  // The key's bytes are nowhere in the database, its log or the shared memory file.
  {
    auto lock = db_->db.lock();
    ASSERT_TRUE((*lock)->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  }
  EXPECT_FALSE(app_data_holds(KEY));

  EXPECT_EQ(save(service.url, "-"), "ok null");
  EXPECT_EQ(Json::parse(await("rpa_ai_config_get").substr(3))["hasSk"], false);
  EXPECT_EQ(await("rpa_ai_sk_get"), "error 请先在模型设置中保存密钥");
}

TEST_F(ModelKeyring, NoBusMeansNoKeyAndAFailedSave) {
  EXPECT_EQ(await("rpa_ai_config_set", {{"configJson", R"({"baseUrl":"http://127.0.0.1:9","model":"m"})"}, {"sk", "k"}})
                .rfind("error credential store error: ", 0),
            0u);
  exec("INSERT INTO rpa_setting (key, value_json) VALUES ('ai.config', '{\"baseUrl\":\"http://127.0.0.1:9\",\"model\":\"m\"}')");
  EXPECT_EQ(await("rpa_ai_config_get"), R"(ok {"config":"{\"baseUrl\":\"http://127.0.0.1:9\",\"model\":\"m\"}","hasSk":false})");
}

// Run by keyring_phases.sh (see CMakeLists) over one database: the key saved while the keyring is unlocked, the
// same keyring then locked with no unlock prompt possible, then unlocked again.
class ModelKeyLockedKeyring : public ModelKeyring {
 protected:
  void SetUp() override {
    if (!test::keyring_phase()) GTEST_SKIP() << "runs under keyring_phases.sh";
    ModelKeyring::SetUp();
  }
  fs::path db_folder() const override { return test::keyring_phase_dir(); }
};

TEST_F(ModelKeyLockedKeyring, TheKeyReadFailsOnTheLockedKeyringAndTheKeyStays) {
  const std::string base = "http://127.0.0.1:9";
  switch (*test::keyring_phase()) {
    case test::KeyringPhase::SAVED:
      ASSERT_EQ(save(base, KEY), "ok null");
      break;
    case test::KeyringPhase::LOCKED:
      EXPECT_EQ(await("rpa_ai_sk_get"), std::string("error ") + CREDENTIAL_LOCKED_TEXT);
      EXPECT_EQ(Json::parse(await("rpa_ai_config_get").substr(3))["hasSk"], false);  // only a probe
      // Deleting a key the keyring keeps locked fails rather than answering done.
      EXPECT_EQ(save(base, "-"), "error 密钥清除失败，请重试");
      break;
    case test::KeyringPhase::UNLOCKED: {
      auto stored = credential_read(MODEL_KEY_SERVICE, MODEL_KEY_ACCOUNT);
      ASSERT_TRUE(stored.ok()) << stored.error();
      EXPECT_EQ(stored->value_or("<none>"), KEY);
      // The failed delete left the binding as a failed save does: the key waits for a save with a key.
      EXPECT_EQ(await("rpa_ai_sk_get"), "error 模型密钥需要重新保存后才能使用");
      break;
    }
  }
}

}  // namespace
}  // namespace vornale
