// The relays' and the member client's pure parts: event-block cutting, time limits, text or bytes, media types,
// the member service's reply forms and the shop relay's allow-lists.
#include "commands/auth/account_api.hpp"
#include "commands/auth/shop_relay.hpp"
#include "commands/http_proxy/map_bases.hpp"
#include "commands/http_proxy/proxy_http.hpp"
#include "commands/http_proxy/sse_cutter.hpp"
#include "http/request_check.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

// Feeds the chunks to a single cutter, so a delimiter may span two of them, then finishes it. Text
// left without a delimiter goes to last if given; otherwise it is appended with an "<end>" mark,
// which keeps it apart from blocks that were properly closed.
std::vector<std::string> cut(std::initializer_list<std::string> chunks, std::optional<std::string>* last = nullptr) {
  SseCutter c;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) EXPECT_TRUE(c.feed(chunk, out).ok());
  auto tail = c.finish();
  if (last) *last = tail;
  else if (tail) out.push_back("<end>" + *tail);
  return out;
}

TEST(SseCutter, BlocksInArrivalOrder) {
  using V = std::vector<std::string>;
  // The blank line is split between the chunks: the first ends in one newline and the second
  // starts with the other.
  EXPECT_EQ(cut({"data: 1\n", "\ndata: 2\n\n"}), (V{"data: 1", "data: 2"}));
  EXPECT_EQ(cut({"data: 1\r\n\r\ndata: 2\n\n"}), (V{"data: 1", "data: 2"}));
  // Both kinds: the delimiter that ends first wins.
  EXPECT_EQ(cut({"a\r\n\r\nb\n\nc"}), (V{"a", "b", "<end>c"}));
  // The CRLF pair after "a" closes an empty block, which is dropped and not reported as an empty
  // string.
  EXPECT_EQ(cut({"a\n\n\r\n\r\n"}), (V{"a"}));
  // A delimiter split across chunks, byte by byte.
  EXPECT_EQ(cut({"event: x\r", "\n", "data: y\r\n", "\r", "\n"}), (V{"event: x\r\ndata: y"}));
  EXPECT_EQ(cut({"x\n\n\n\n\n\n"}), (V{"x"}));  // blank lines in a row: one block, then empty ones dropped
  EXPECT_EQ(cut({"data: last"}), (V{"<end>data: last"}));
  // Invalid UTF-8 becomes U+FFFD per maximal ill-formed subpart; Unicode white space is trimmed.
  EXPECT_EQ(cut({"\xE3\x80\x80" "a\xF0\x90\x80" "b\xFF\xFE\n\n"}), (V{"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

TEST(SseCutter, OneMebibyteWaitsOneByteMoreFails) {
  SseCutter c;
  std::vector<std::string> out;
  const std::string kib(1024, 'x');
  // 1024 chunks of 1024 bytes make exactly 1048576 bytes. With no delimiter among them, each feed
  // must succeed and give out nothing.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(c.feed(kib, out).ok());
  EXPECT_TRUE(out.empty());
  // The delimiter doesn't count towards the limit: two more bytes pass, and the full 1048576 come
  // out as one block.
  ASSERT_TRUE(c.feed("\n\n", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1048576u);

  SseCutter over;
  out.clear();
  ASSERT_TRUE(over.feed(std::string(1048576, 'y'), out).ok());
  // The same amount is already waiting here, so a single undelimited byte reaches 1048577 and
  // fails.
  auto r = over.feed("y", out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sse frame too large");
}

TEST(ProxyHttpRules, TimeLimitsTextKindsAndMediaTypes) {
  // No value means the 15 s default, but 0 is a value: it is raised to the 100 ms minimum and
  // doesn't mean "no limit". 500000 is cut to 120000, and 2500 lies between and stays.
  EXPECT_EQ(proxy_timeout(std::nullopt).count(), 15000);
  EXPECT_EQ(proxy_timeout(0).count(), 100);
  EXPECT_EQ(proxy_timeout(500000).count(), 120000);
  EXPECT_EQ(proxy_timeout(2500).count(), 2500);
  // The match ignores case and parameters. An empty type, tested next, counts as bytes.
  for (const char* t : {"application/json; charset=utf-8", "TEXT/HTML", "application/xml", "text/javascript"}) {
    EXPECT_TRUE(proxy_body_is_text(t)) << t;
  }
  for (const char* t : {"image/png", "application/octet-stream", ""}) EXPECT_FALSE(proxy_body_is_text(t)) << t;
  // A semicolon inside quotes belongs to the parameter's value, and a bare trailing semicolon is
  // tolerated.
  for (const char* t : {"image/png", "text/plain; charset=utf-8", "multipart/x; a=\"b;c\"", "a/b ;"}) {
    EXPECT_TRUE(check_media_type(t).ok()) << t;
  }
  // A parameter needs a value, text after the subtype needs a semicolon, and neither half may be
  // empty or contain a space.
  for (const char* t : {"", "png", "image/", "/png", "image/png; q", "image/png x", "ima ge/png"}) {
    EXPECT_FALSE(check_media_type(t).ok()) << t;
  }
}

TEST(RequestCheck, RefusesWhatLibcurlWouldSendWrongly) {
  // A request that passes and serves as the base for the refusals. It holds the edges that must
  // stay allowed: an upper-case scheme, an empty value, and a tab and non-ASCII bytes within a
  // value.
  http::Request ok;
  ok.url = "HTTPS://h/";
  ok.headers = {{"X-A", ""}, {"X-B", "v\tw \xE4\xB8\xAD"}};
  EXPECT_TRUE(http::check_request(ok).ok());
  // A line break in a value would start a header of its own, and a NUL would end a C string early.
  // The explicit length of 3 is needed to get that NUL into the test string at all. Bad values are
  // reported with the header's name, bad names without it.
  const std::pair<http::Header, const char*> bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}, "invalid HTTP header value for X-A"},
      {{"X-A", std::string("v\0w", 3)}, "invalid HTTP header value for X-A"},
      {{"X A", "v"}, "invalid HTTP header name"},
      {{"", "v"}, "invalid HTTP header name"},
  };
  for (const auto& [h, text] : bad) {
    http::Request r = ok;
    // Replaces the good headers, so the bad one is the sole cause of the refusal.
    r.headers = {h};
    auto c = http::check_request(r);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), text);
  }
  http::Request ftp = ok;
  ftp.url = "ftp://h/";
  EXPECT_FALSE(http::check_request(ftp).ok());
}

TEST(AccountReply, TheFormsThePagesParse) {
  struct Case {
    int status;
    const char* body;
    const char* result;  // "ok <json>" or "error <text>"
  };
  // The same rules as through the service, plus their borders: retryAfterSeconds 0 still means
  // LOCKED on a 400 but leaves a 200 alone, a msg that isn't a string gives the default text, and
  // a 204 with a JSON array is passed on as success.
  const Case cases[] = {
      {500, R"({"msg":"x","retryAfterSeconds":600})", "error LOCKED|600|x"},
      {401, R"({"msg":"x","retryAfterSeconds":600})", "error LOCKED|600|x"},
      {200, R"({"msg":"x","retryAfterSeconds":0})", R"(ok {"msg":"x","retryAfterSeconds":0})"},
      {400, R"({"msg":"x","retryAfterSeconds":0})", "error LOCKED|0|x"},
      {401, "", "error AUTH_EXPIRED|请求失败"},
      {401, "<html>", "error AUTH_EXPIRED|请求失败"},
      {401, R"({"msg":"登录已过期"})", "error AUTH_EXPIRED|登录已过期"},
      {400, R"({"msg":""})", "error "},
      {400, R"({"msg":5})", "error 请求失败"},
      {500, R"({"msg":"x","retryAfterSeconds":600.0})", "error x"},
      {500, R"({"msg":"x","retryAfterSeconds":-1})", "error x"},
      {500, R"({"msg":"x","retryAfterSeconds":"600"})", "error x"},
      {502, "<html><h1>502</h1></html>", "error 请求失败"},
      {200, "not json", "ok null"},
      {200, "", "ok null"},
      {200, R"({"code":500,"msg":"no"})", R"(ok {"code":500,"msg":"no"})"},
      {204, "[1]", "ok [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto r = account_reply(c.status, c.body);
    EXPECT_EQ(r.ok() ? "ok " + r->dump() : "error " + r.error(), c.result);
  }
}

TEST(ShopRelay, MethodAndPathAllowLists) {
  const std::string base = "https://m.example/backend/";
  // The query shows three rules: numbers are written as text, "a b&c" is escaped to a%20b%26c so
  // that its & doesn't split the parameter, and the null x is left out.
  ShopCall call{"get", "/orders/list", std::nullopt, Json{{"page", 2}, {"q", "a b&c"}, {"x", nullptr}}, std::nullopt};
  auto t = shop_target(base, call);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->first, "GET");
  EXPECT_EQ(t->second, "https://m.example/backend/vornale/open/v1/shop/orders/list?page=2&q=a%20b%26c");
  // Paths are checked as plain text: a missing leading slash, an empty segment, dots, a question
  // mark or a percent escape are each enough for a refusal. An empty array is still not an object,
  // so it fails as a query.
  const std::pair<ShopCall, const char*> refused[] = {
      {{"DELETE", "/orders", {}, {}, {}}, "SHOP|METHOD_NOT_ALLOWED|不支持的请求方法: DELETE"},
      {{"POST", "/../auth/login", {}, {}, {}}, "SHOP|PATH_NOT_ALLOWED|不允许的路径: /../auth/login"},
      {{"POST", "orders", {}, {}, {}}, "SHOP|PATH_NOT_ALLOWED|不允许的路径: orders"},
      {{"POST", "/orders?x=1", {}, {}, {}}, "SHOP|PATH_NOT_ALLOWED|不允许的路径: /orders?x=1"},
      {{"POST", "/a//b", {}, {}, {}}, "SHOP|PATH_NOT_ALLOWED|不允许的路径: /a//b"},
      {{"POST", "/a%2f", {}, {}, {}}, "SHOP|PATH_NOT_ALLOWED|不允许的路径: /a%2f"},
      {{"GET", "/a", {}, Json::array(), {}}, "SHOP|BAD_QUERY|query 必须是对象"},
  };
  for (const auto& [c, text] : refused) {
    auto r = shop_target(base, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST(MapBases, AnHttpOverrideTakesBothAddressesOthersKeepTheBuiltIns) {
  const Json built_in{{"script", "https://webapi.amap.com"}, {"web", "https://restapi.amap.com"}};
  const Json local{{"script", "http://127.0.0.9:8080"}, {"web", "http://127.0.0.9:8080"}};
  // nullptr stands for an unset variable. Values without an http address fall back to both
  // built-ins, and trailing slashes are removed so that paths can be appended.
  const std::pair<const char*, Json> cases[] = {
      {nullptr, built_in}, {"", built_in}, {"ftp://127.0.0.9", built_in}, {"javascript:alert(1)", built_in},
      {"http://127.0.0.9:8080", local}, {"http://127.0.0.9:8080//", local},
  };
  for (const auto& [env, want] : cases) EXPECT_EQ(map_bases_for(env), want) << (env ? env : "(unset)");
}

}  // namespace
}  // namespace vornale
