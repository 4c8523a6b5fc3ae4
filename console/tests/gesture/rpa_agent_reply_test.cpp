// The agent's reply rules, the wm size parser and the host check.
#include "gesture/rpa_agent.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(RpaAgentReply, EnvelopeVerdicts) {
  const std::string P = "/rpa/click";
  const std::pair<std::string, std::string> failures[] = {
      {R"({"code":0.0,"data":1})", "/rpa/click code=-1 未知错误"},
      {R"({"code":"0"})", "/rpa/click code=-1 未知错误"},
      {R"({"code":5,"message":7})", "/rpa/click code=5 未知错误"},
      {R"({"code":5,"message":"busy"})", "/rpa/click code=5 busy"},
      {R"([0])", "/rpa/click code=-1 未知错误"},
      {R"(0)", "/rpa/click code=-1 未知错误"},
      {R"({"code":9223372036854775808})", "/rpa/click code=-1 未知错误"},
      {R"({"code":-3,"message":"neg"})", "/rpa/click code=-3 neg"},
      {R"({"message":"x"})", "/rpa/click code=-1 x"},
  };
  for (const auto& [body, text] : failures) {
    auto r = rpa_agent_judge(P, body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), text);
  }
  auto none = rpa_agent_judge(P, R"({"code":0})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  auto raw = rpa_agent_judge(P, "{\"code\":0,\"data\":{\"output\":\"a\tb\rc\xC2\x85" "d\"}}");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)["output"], "abcd");
  const std::string html = "<html>" + std::string(500, 'x') + "</html>";
  auto h = rpa_agent_judge(P, html);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "/rpa/click 响应非 JSON: " + html.substr(0, 120));
  // 120 characters, not bytes: CJK text is not cut inside a character.
  std::string cjk;
  for (int i = 0; i < 130; ++i) cjk += "中";
  auto c = rpa_agent_judge(P, cjk);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "/rpa/click 响应非 JSON: " + cjk.substr(0, 360));
}

TEST(RpaAgentReply, WmSize) {
  using Size = std::optional<std::pair<std::int32_t, std::int32_t>>;
  const std::pair<const char*, Size> cases[] = {
      {"Physical size: 1080x2400", Size({1080, 2400})},
      {"Physical size: 1080x2400\nOverride size: 720x1600", Size({720, 1600})},
      {"Override size: x\nPhysical size: 1080x1920", Size({1080, 1920})},
      {"Physical size: 1080x1920x2", std::nullopt},
      {"nothing here", std::nullopt},
      {"Physical size: 0x0", Size({0, 0})},
      {"Physical size: 99999999999x2", std::nullopt},
      {"Physical\tsize: 1x2", std::nullopt},
      {"Physical size:\t1080x2400\r", Size({1080, 2400})},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_wm_size(text), size) << text;
}

TEST(RpaAgentReply, HostCheck) {
  for (const char* ok : {"127.0.0.5", "10.1.2.3", "[::1]", "[fe80::1]", "box-1.lan", "localhost"}) {
    EXPECT_TRUE(rpa_agent_host_ok(ok)) << ok;
  }
  for (const char* bad : {"127.0.0.5:9/x?", "a@b", "127.0.0.5:8000", "", "1.2.3", "256.1.1.1", "::1", "a b",
                          "a/b", "h#x", "-a.b", "[::1]:80"}) {
    EXPECT_FALSE(rpa_agent_host_ok(bad)) << bad;
  }
}

}  // namespace
}  // namespace vornale
