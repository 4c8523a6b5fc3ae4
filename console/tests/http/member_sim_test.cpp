// The member account commands and the shop relay through the dispatcher against the simulated member service
// (HTTPS, trusted through SSL_CERT_FILE), and the system proxy: honoured by member requests, never by relays.
#include "commands/auth/account_api.hpp"
#include "commands/auth/auth_session.hpp"
#include "db/sqlite.hpp"
#include "dispatch/args.hpp"
#include "http/sim_env.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vornale {
namespace {

using nlohmann::json;
using test::call;
using test::header_of;

// A base passed as baseUrl by the page-side arguments. The tests expect requests to reach the
// configured service all the same, so this value must never show up in a request.
const std::string ELSEWHERE = "https://elsewhere.invalid/backend/";

// Reads the stored member straight from the table, past the commands, so the tests see what was
// really written. The lock is held until the function returns. A query error gives nullopt, the
// same as a missing row.
std::optional<std::string> session_member(test::HttpSim* sim) {
  auto lock = sim->db->db.lock();
  auto r = sqlite::query_text(**lock, "SELECT member_id FROM auth_session WHERE id = 1");
  return r.ok() ? *r : std::nullopt;
}

TEST(MemberAccount, EachCommandSendsItsPathAndExactKeys) {
  NEED_SIM();
  // Reading the log also empties it. This first read throws away requests left by earlier tests;
  // without it the count of one in the loop below would be off.
  sim->member_requests();
  struct Case {
    const char* command;
    json args;
    const char* path;
    json body;  // null: no body
  };
  // The odd spaces and the empty inviteCode are deliberate: " 138 " and "pw " must arrive exactly
  // as typed, so a trim added anywhere on the way fails here. Logout is the one case with a token
  // and without a body.
  const Case cases[] = {
      {"auth_send_code", {{"target", " 138 "}, {"bizType", "REGISTER"}}, "/auth/send-code",
       {{"target", " 138 "}, {"bizType", "REGISTER"}}},
      {"auth_register", {{"target", "a@b"}, {"code", " 1 "}, {"password", "pw "}, {"inviteCode", ""}}, "/auth/register",
       {{"target", "a@b"}, {"code", " 1 "}, {"password", "pw "}, {"inviteCode", ""}}},
      {"auth_login", {{"target", "a@b"}, {"password", " pw"}}, "/auth/login", {{"target", "a@b"}, {"password", " pw"}}},
      {"auth_forgot", {{"target", "a@b"}, {"code", "9"}, {"newPassword", "n"}}, "/auth/forgot",
       {{"target", "a@b"}, {"code", "9"}, {"newPassword", "n"}}},
      {"auth_logout", {{"token", "t k"}}, "/auth/logout", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json args = c.args;
    args["baseUrl"] = ELSEWHERE;  // requests go to the configured base whatever the page says
    const std::string answer = call(c.command, args);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const json log = sim->member_requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    // The configured base ends in /backend/, so auth_login is expected at
    // /backend/vornale/open/v1/auth/login.
    EXPECT_EQ(log[0]["path"], std::string("/backend/vornale/open/v1") + c.path);
    if (c.body.is_null()) {
      EXPECT_EQ(log[0]["body"], "");
    } else {
      // Comparing parsed JSON ignores key order but not extra keys: a baseUrl leaking into the
      // body would fail.
      EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), c.body);
      EXPECT_EQ(header_of(log[0], "content-type"), "application/json");
    }
    EXPECT_EQ(header_of(log[0], "token"), c.body.is_null() ? "t k" : "<none>");
  }
  // An empty inviteCode is accepted above, but an absent one is refused by the argument check. The
  // empty log that follows shows the refusal came before anything was sent.
  EXPECT_EQ(call("auth_register", {{"baseUrl", ELSEWHERE}, {"target", "a"}, {"code", "1"}, {"password", "p"}}),
            "error " + args_missing_key_text("auth_register", "inviteCode"));
  EXPECT_TRUE(sim->member_requests().empty());
}

TEST(MemberAccount, ReplyFormsThroughTheService) {
  NEED_SIM();
  struct Case {
    json knobs;
    const char* answer;
  };
  // A whole, non-negative retryAfterSeconds on a failed status gives LOCKED, even ahead of 401.
  // 600.0, -1 and "600" don't count, so those replies fall back to the plain message. The HTTP
  // status decides success, not the code in the body: status 200 with code 500 is still ok. An
  // empty msg stays empty, while an unreadable error body gets the default text.
  const Case cases[] = {
      {{{"status", 500}, {"body", {{"msg", "x"}, {"retryAfterSeconds", 600}}}}, "error LOCKED|600|x"},
      {{{"status", 401}, {"body", {{"msg", "x"}, {"retryAfterSeconds", 600}}}}, "error LOCKED|600|x"},
      {{{"status", 401}, {"raw", ""}}, "error AUTH_EXPIRED|请求失败"},
      {{{"status", 400}, {"body", {{"msg", ""}}}}, "error "},
      {{{"status", 500}, {"raw", R"({"msg":"x","retryAfterSeconds":600.0})"}}, "error x"},
      {{{"status", 500}, {"body", {{"msg", "x"}, {"retryAfterSeconds", -1}}}}, "error x"},
      {{{"status", 500}, {"body", {{"msg", "x"}, {"retryAfterSeconds", "600"}}}}, "error x"},
      {{{"status", 502}, {"raw", "<html>502</html>"}}, "error 请求失败"},
      {{{"status", 200}, {"raw", "<html>ok</html>"}}, "ok null"},
      {{{"status", 200}, {"body", {{"code", 500}, {"msg", "m"}}}}, R"(ok {"code":500,"msg":"m"})"},
      // A body cut off after its head reads as empty.
      {{{"status", 200}, {"body", {{"code", 0}}}, {"reset", 3}}, "ok null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    json knobs = c.knobs;
    // The table is const, so the path is added to a copy of the knobs.
    knobs["path"] = "/auth/forgot";
    sim->member_route(knobs);
    EXPECT_EQ(call("auth_forgot", {{"baseUrl", ""}, {"target", "t"}, {"code", "c"}, {"newPassword", "n"}}), c.answer);
    // Giving just the path drops the scripted status and body, so one case can't colour the next.
    sim->member_route({{"path", "/auth/forgot"}});
  }
}

TEST(MemberAccount, UnreachableSlowAndUntrustedServices) {
  NEED_SIM();
  // The slow one runs alongside the others: 15 s is the whole exchange's limit.
  sim->member_route({{"path", "/auth/send-code"}, {"delayMs", 16000}});
  // The call is started without waiting, and its answer is collected at the end of the test. Its
  // route must be in place before this line, and send-code must stay untouched until then.
  auto slow = test::start_call("auth_send_code", {{"baseUrl", ""}, {"target", "t"}, {"bizType", "FORGET"}});
  sim->member_route({{"path", "/auth/forgot"}, {"reset", "headers"}});
  const std::string reset = call("auth_forgot", {{"baseUrl", ""}, {"target", "t"}, {"code", "c"}, {"newPassword", "n"}});
  EXPECT_EQ(reset.rfind("error 无法连接云后台: ", 0), 0u) << reset;
  sim->member_route({{"path", "/auth/forgot"}});

  // The commands ignore the page's baseUrl, so the client function is called directly to reach a
  // base whose certificate isn't trusted.
  AccountRequest req{"/auth/forgot", std::nullopt, json{{"target", "t"}}};
  const auto untrusted = test::run(account_api_post(sim->member["untrustedBase"], std::move(req)));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().rfind("无法连接云后台: ", 0), 0u) << untrusted.error();
  // The prefix alone would also match a refused connection. Looking for "certificate" pins the
  // failure to the TLS check.
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  // A redirect to plain http is not followed: the password would travel in clear.
  const std::string clear_hop = "http://" + sim->box_ip + ":8000/sim/echo?m=member-redirect";
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would resend the password.
  sim->member_route({{"path", "/auth/forgot"}, {"status", 307}, {"location", clear_hop}});
  const std::string redirected = call("auth_forgot", {{"baseUrl", ""}, {"target", "t"}, {"code", "c"}, {"newPassword", "pw"}});
  EXPECT_EQ(redirected.rfind("error 无法连接云后台: ", 0), 0u) << redirected;
  // The error text alone doesn't prove that nothing went out. The box's own log is searched for
  // the marker from the redirect's query.
  for (const auto& r : sim->sim.call("GET", "/boxes/" + sim->box_ip + "/requests")) {
    EXPECT_EQ(r["query"].get<std::string>().find("member-redirect"), std::string::npos);
  }
  // The counterpart: a redirect that stays on https is followed. It lands on the logout route,
  // which has no script of its own here and gives the service's ordinary reply.
  sim->member_route({{"path", "/auth/forgot"}, {"status", 307}, {"location", sim->member["base"].get<std::string>() + "vornale/open/v1/auth/logout"}});
  EXPECT_EQ(call("auth_forgot", {{"baseUrl", ""}, {"target", "t"}, {"code", "c"}, {"newPassword", "pw"}}),
            R"(ok {"code":0,"msg":"ok"})");
  sim->member_route({{"path", "/auth/forgot"}});

  // The service would answer after 16 s, one second past the limit, so the call has to end by
  // itself with a timeout. The 40 s are just a ceiling for the test's own wait.
  const std::string late = slow->wait(std::chrono::seconds(40));
  EXPECT_EQ(late.rfind("error 无法连接云后台: ", 0), 0u) << late;
  EXPECT_NE(late.find("timed out"), std::string::npos) << late;
  sim->member_route({{"path", "/auth/send-code"}});
}

TEST(MemberAccount, SessionRowFollowsSignInAndSignOut) {
  NEED_SIM();
  // Signs in against a scripted reply and checks the log on the way: the target is written to
  // stderr, the password and the token are not. Stderr is captured around the call alone, so the
  // output of other steps doesn't mix in.
  const auto login = [&](json body) {
    sim->member_route({{"path", "/auth/login"}, {"body", body}});
    ::testing::internal::CaptureStderr();
    const std::string answer = call("auth_login", {{"baseUrl", ""}, {"target", "u@x"}, {"password", "s3cret-pw"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
    EXPECT_EQ(err.find("tok-secret"), std::string::npos) << err;
    EXPECT_NE(err.find("[auth] login 请求: target=u@x"), std::string::npos) << err;
    return answer;
  };
  // The id is wrapped in a space, U+3000, U+00A0 and a tab. The page gets the reply back
  // unchanged, while the stored id is trimmed to "m-7".
  const json padded = {{"memberId", " \xE3\x80\x80m-7\xC2\xA0\t"}, {"token", "tok-secret"}};
  EXPECT_EQ(login(padded), "ok " + padded.dump());
  EXPECT_EQ(session_member(sim), "m-7");
  // An id that is nothing but white space trims to empty and must not replace the stored one.
  login({{"memberId", " \xE3\x80\x80 "}, {"token", "tok-secret"}});
  EXPECT_EQ(session_member(sim), "m-7");
  // A numeric id and a missing id are both ignored: the sign-in still answers, and the row keeps
  // "m-7".
  login({{"memberId", 7}});
  login({{"token", "tok-secret"}});
  EXPECT_EQ(session_member(sim), "m-7");
  // A usable id overwrites the row, even though this reply has no token.
  login({{"memberId", "m-8"}});
  EXPECT_EQ(session_member(sim), "m-8");
  sim->member_route({{"path", "/auth/login"}});

  // Sign-out clears the row even with the service down.
  sim->member_route({{"path", "/auth/logout"}, {"reset", "headers"}});
  ::testing::internal::CaptureStderr();
  // The page sees success although the service dropped the connection, because signing out locally
  // must not depend on the network.
  EXPECT_EQ(call("auth_logout", {{"baseUrl", ""}, {"token", "tok-secret"}}), "ok null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("tok-secret"), std::string::npos);
  EXPECT_EQ(session_member(sim), std::nullopt);
  sim->member_route({{"path", "/auth/logout"}});

  // A broken lock: the "[auth] …" lines, nothing written, no failure.
  auto conn = sqlite::Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  // A separate in-memory database is broken here, so the simulator's own one stays usable for
  // later tests. AliasDb takes over the connection.
  AliasDb broken(std::move(*conn));
  broken.db.mark_broken();
  ::testing::internal::CaptureStderr();
  // Both functions are called directly, as the commands would use the simulator's database. The
  // exact match below also shows that the member id stays out of the log.
  record_session_member(broken, json{{"memberId", "m-9"}});
  clear_session(broken);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[auth] 记录会话成员失败: database is locked\n[auth] 登出清理跳过: database is locked\n");
}

TEST(ShopRelay, RelaysBelowTheShopPrefix) {
  NEED_SIM();
  sim->member_requests();
  // Covers the whole translation at once: "post" becomes POST, /orders/create moves below /shop,
  // the query object turns into ?n=1 and the body passes through as JSON.
  const std::string answer = call("cloud_member_request", {{"baseUrl", ELSEWHERE}, {"method", "post"},
                                                          {"path", "/orders/create"}, {"token", "tk"},
                                                          {"query", {{"n", 1}}}, {"body", {{"sku", "a"}}}});
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  EXPECT_EQ(json::parse(answer.substr(3))["data"],
            (json{{"method", "POST"}, {"path", "/shop/orders/create"}, {"query", "?n=1"}, {"body", {{"sku", "a"}}}}));
  const json log = sim->member_requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(header_of(log[0], "token"), "tk");
  // The path is refused as written, without resolving the dots, so it can't climb out of /shop to
  // the auth routes. Null is accepted for the optional arguments; the later calls leave them out
  // altogether.
  EXPECT_EQ(call("cloud_member_request", {{"baseUrl", ""}, {"method", "GET"}, {"path", "/../auth/login"}, {"token", nullptr},
                                          {"query", nullptr}, {"body", nullptr}}),
            "error SHOP|PATH_NOT_ALLOWED|不允许的路径: /../auth/login");
  sim->member_route({{"path", "/shop/orders/list"}, {"status", 503}, {"body", {{"msg", "维护中"}}}});
  EXPECT_EQ(call("cloud_member_request", {{"baseUrl", ""}, {"method", "GET"}, {"path", "/orders/list"}}),
            "error SHOP|HTTP_503|维护中");
  // A 401 drops the SHOP prefix and uses the same AUTH_EXPIRED form as the account commands,
  // unlike the 503 above.
  sim->member_route({{"path", "/shop/orders/list"}, {"status", 401}, {"body", {{"msg", "过期"}}}});
  EXPECT_EQ(call("cloud_member_request", {{"baseUrl", ""}, {"method", "GET"}, {"path", "/orders/list"}}),
            "error AUTH_EXPIRED|过期");
  sim->member_route({{"path", "/shop/orders/list"}});
  // The two list calls were logged; the refused path was not.
  EXPECT_TRUE(sim->member_requests().size() == 2u);
}

TEST(SystemProxy, MemberRequestsUseItRelaysGoDirect) {
  NEED_SIM();
  const std::string proxy = sim->proxy["url"];
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("http_proxy", proxy.c_str(), 1);
  // The variables belong to the whole process, so they are set just around these three calls and
  // cleared before the results are checked.
  const std::string member = call("auth_send_code", {{"baseUrl", ""}, {"target", "t"}, {"bizType", "REGISTER"}});
  const std::string relay = call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/info/device"}}}});
  const std::string sse = call("proxy_sse", {{"request", {{"baseUrl", sim->box_base}, {"path", "/sim/echo"}, {"method", "GET"}}},
                                             {"onFrame", "__CHANNEL__:1"}},
                               std::make_shared<test::FrameSink>());
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  EXPECT_EQ(member.rfind("ok ", 0), 0u) << member;
  EXPECT_EQ(relay.rfind("ok ", 0), 0u) << relay;
  EXPECT_EQ(sse, "ok null");
  const json log = sim->sim.call("GET", "/proxies/" + sim->proxy["ip"].get<std::string>() + "/log");
  // Three calls were made and the proxy saw one. The other two went to the box directly, despite
  // http_proxy being set.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  // The member service speaks https, so the client asks the proxy for a tunnel to its host and
  // port instead of handing over the request.
  EXPECT_EQ(log[0]["kind"], "connect");
  EXPECT_EQ(log[0]["target"], sim->member["ip"].get<std::string>() + ":8000");
}

}  // namespace
}  // namespace vornale
