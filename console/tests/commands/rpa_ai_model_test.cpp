// The AI model connection: endpoint rules, the key bound to its endpoint, and the store's failures.
#include "commands/rpa/model_endpoint.hpp"
#include "commands/rpa/model_key_store.hpp"
#include "rpa_fixture.hpp"

#include <mutex>
#include <thread>

namespace vornale {
namespace {

using test::RpaStore;

// The second column holds either the endpoint or the error text. Outer whitespace, including the
// wide space U+3000, and trailing slashes are dropped, then /v1 is added unless the path already
// ends in it. That test respects case, so /V1 becomes /V1/v1. An address that parses but is not
// allowed gets one message, even for a bare "?", and one that does not parse gets another; port
// 65536 is one past the highest port.
TEST(ModelEndpoint, BaseUrlsNormaliseToOneEndpoint) {
  const struct {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1//", "http://h:1/v1/chat/completions"},
      {" http://h:1/ \u3000", "http://h:1/v1/chat/completions"},
      {"https://h/api/v1", "https://h/api/v1/chat/completions"},
      {"http://h/V1", "http://h/V1/v1/chat/completions"},
      {"HTTP://h/v1/chat/completions", "HTTP://h/v1/chat/completions/v1/chat/completions"},
      {"ftp://h/", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"http://u@h/", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"http://:p@h/", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"http://h/v1?", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"http://h/v1#x", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"mailto:a@b", "模型地址仅支持不带凭据、查询和片段的 HTTP 地址"},
      {"", "模型地址无效"},
      {"h:1 x", "模型地址无效"},
      {"http://", "模型地址无效"},
      {"http:h", "模型地址无效"},
      {"http://h:65536/", "模型地址无效"},
  };
  for (const auto& c : cases) {
    auto r = normalize_model_base_url(c.base);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.endpoint) << c.base;
  }
}

// The credential entry, in memory, with switchable failures.
class MemoryKeys : public ModelKeyStore {
 public:
  Result<void> open() override { return reachable ? Result<void>() : fail("store down"); }
  // An absent key is a successful result holding nothing, distinct from the failure of an
  // unreachable store. The commands report the two differently.
  Result<std::optional<std::string>> read() override {
    if (!reachable) return fail("store down");
    return key;
  }
  // A refused write leaves the earlier key in place, so a test can tell whether the commands would
  // still hand out an outdated key.
  Result<void> write(const std::string& k) override {
    if (!reachable || refuse_writes) return fail("store down");
    key = k;
    return {};
  }
  Result<void> remove() override {
    if (!reachable) return fail("store down");
    key.reset();
    return {};
  }
  // Two switches, because a store that can be read but not written leads to a different state than
  // one that is down altogether.
  bool reachable = true, refuse_writes = false;
  std::optional<std::string> key;
};

class ModelConnectionCommands : public RpaStore {
 protected:
  void SetUp() override {
    RpaStore::SetUp();
    // The state shares keys_ with the fixture, so switches flipped in the middle of a test take
    // effect on the next command.
    app_.states().manage(std::make_shared<ModelKeyStoreState>(ModelKeyStoreState{keys_}));
  }
  // The configuration travels as a string containing JSON, hence the dump() inside the arguments.
  std::string save(const std::string& base, const std::string& key, const std::string& model = "m") {
    return await("rpa_ai_config_set", {{"configJson", Json{{"baseUrl", base}, {"model", model}}.dump()}, {"sk", key}});
  }
  std::shared_ptr<MemoryKeys> keys_ = std::make_shared<MemoryKeys>();
};

TEST_F(ModelConnectionCommands, TheKeyIsHandedOutOnlyForItsEndpoint) {
  EXPECT_EQ(await("rpa_ai_config_get"), R"(ok {"config":null,"hasSk":false})");
  EXPECT_EQ(await("rpa_ai_sk_get"), "error 请先连接模型，再让 AI 帮你规划");
  EXPECT_EQ(save("http://127.0.0.9:7/", ""), "error 连接新的模型地址时请填写该地址的密钥，不能沿用其他连接的密钥");

  // The key is stored exactly as typed, trailing space included, and so is the base address. Only
  // the binding holds the normalised endpoint.
  EXPECT_EQ(save(" http://127.0.0.9:7/ ", "sk-secret "), "ok null");
  EXPECT_EQ(keys_->key, "sk-secret ");
  EXPECT_EQ(ok("rpa_setting_get", {{"key", "ai.keyBinding"}}), "\"http://127.0.0.9:7/v1/chat/completions\"");
  // The expected base is normalised before it is compared, so the /v1 form matches an address that
  // was saved without it.
  EXPECT_EQ(await("rpa_ai_sk_get", {{"expectedBase", "http://127.0.0.9:7/v1"}}), "ok \"sk-secret \"");
  EXPECT_EQ(await("rpa_ai_sk_get", {{"expectedBase", "http://127.0.0.10:7/v1"}}),
            "error 模型连接已变更，请重新分析任务；不会向历史地址发送当前密钥");
  const Json got = Json::parse(await("rpa_ai_config_get").substr(3));
  EXPECT_EQ(got["hasSk"], true);
  EXPECT_EQ(Json::parse(got["config"].get<std::string>())["baseUrl"], " http://127.0.0.9:7/ ");

  // The same endpoint written differently keeps the key; another model name is fine.
  EXPECT_EQ(save("http://127.0.0.9:7/v1/", "", "other"), "ok null");
  EXPECT_EQ(await("rpa_ai_sk_get"), "ok \"sk-secret \"");
  // Another port is another endpoint, so an empty key cannot carry the old one over.
  EXPECT_EQ(save("http://127.0.0.9:8/v1/", ""), "error 连接新的模型地址时请填写该地址的密钥，不能沿用其他连接的密钥");

  // A failed key write leaves the binding invalid: the old key is not usable until a save succeeds.
  keys_->refuse_writes = true;
  // The store still holds "sk-secret " after this, so the refusals below come from the invalid
  // binding and not from a missing key.
  EXPECT_EQ(save("http://127.0.0.9:7/", "new"), "error 密钥保存失败，连接尚未启用");
  EXPECT_EQ(await("rpa_ai_sk_get"), "error 模型密钥需要重新保存后才能使用");
  EXPECT_EQ(Json::parse(await("rpa_ai_config_get").substr(3))["hasSk"], false);
  keys_->refuse_writes = false;

  // Saving "-" removes the key while keeping the connection. The repeat shows that removing a key
  // that is already gone also succeeds.
  EXPECT_EQ(save("http://127.0.0.9:7/", "-"), "ok null");
  EXPECT_EQ(save("http://127.0.0.9:7/", "-"), "ok null");
  EXPECT_EQ(await("rpa_ai_sk_get"), "error 请先在模型设置中保存密钥");

  keys_->reachable = false;
  // With the store down the configuration is still returned, but no key is reported.
  EXPECT_EQ(Json::parse(await("rpa_ai_config_get").substr(3))["hasSk"], false);
  EXPECT_EQ(await("rpa_ai_sk_get"), "error store down");  // the store's failure, not "no key saved"
  EXPECT_EQ(save("http://127.0.0.9:7/", "k"), "error store down");
}

TEST_F(ModelConnectionCommands, ConfigurationChecksComeFirst) {
  // A valid key is sent along in these calls, so each error comes from the configuration: first
  // its syntax, then its fields, then a blank model, then the address.
  EXPECT_EQ(await("rpa_ai_config_set", {{"configJson", "{"}, {"sk", "k"}}),
            "error config 不是合法 JSON: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(await("rpa_ai_config_set", {{"configJson", R"({"baseUrl":"http://h"})"}, {"sk", "k"}}), "error 模型配置无效");
  EXPECT_EQ(save("http://h", "k", " "), "error 请选择模型");
  EXPECT_EQ(save("ftp://h", "k"), "error 模型地址仅支持不带凭据、查询和片段的 HTTP 地址");
  // The configuration may also be an array read by position, the address first and the model
  // second.
  EXPECT_EQ(await("rpa_ai_config_set", {{"configJson", R"(["http://h", "m"])"}, {"sk", "k"}}), "ok null");
  EXPECT_EQ(keys_->key, "k");
  // A stored text that is not a connection is shown as it is, without a key.
  exec("UPDATE rpa_setting SET value_json = '[1]' WHERE key = 'ai.config'");
  // The key "k" was saved just before, yet hasSk is false: this text gives no endpoint to which a
  // key could belong.
  EXPECT_EQ(await("rpa_ai_config_get"), R"(ok {"config":"[1]","hasSk":false})");
  EXPECT_EQ(await("rpa_ai_sk_get"), "error 模型配置无效，请重新保存");
}

}  // namespace
}  // namespace vornale
