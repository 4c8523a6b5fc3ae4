// proxy_http and proxy_sse through the dispatcher against the simulated box's echo and scripted routes.
#include "http/sim_env.hpp"
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace vornale {
namespace {

using nlohmann::json;
using test::call;
using test::header_of;

// Unwraps a successful answer. EXPECT_EQ records a failure but carries on, so the second check
// returns null before an error text could reach the parser and throw.
json ok_json(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  if (answer.rfind("ok ", 0) != 0) return nullptr;
  return json::parse(answer.substr(3));
}

// The echo route answers with a JSON description of the request it got. That text sits inside the
// relay's own JSON reply, so it is parsed a second time.
json echo_of(const json& reply) { return json::parse(reply["text"].get<std::string>()); }

// Counts the requests whose query contains the marker. A marker must be peculiar to its test,
// since the box's log may also hold requests from others.
int box_requests_to(test::HttpSim* sim, const std::string& marker) {
  int n = 0;
  for (const auto& r : sim->sim.call("GET", "/boxes/" + sim->box_ip + "/requests")) {
    n += r["query"].get<std::string>().find(marker) != std::string::npos;
  }
  return n;
}

TEST(ProxyHttp, RefusalsSendNothing) {
  NEED_SIM();
  const std::string upper = "HTTP://" + sim->box_ip + ":8000";
  EXPECT_EQ(call("proxy_http", {{"request", {{"baseUrl", upper}, {"method", "GET"}, {"path", "/sim/echo?m=r1"}}}}),
            "error unsupported url: " + upper + "/sim/echo?m=r1");
  EXPECT_EQ(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", ""}, {"path", "/sim/echo?m=r2"}}}}),
            "error invalid method: invalid HTTP method");
  // "YQ==" is the letter a in base64. Without its padding the text is 2 characters long, and the
  // decoder insists on a multiple of 4.
  json form = {{"files", {{{"fieldName", "f"}, {"filename", "a.bin"}, {"dataB64", "YQ"}}}}};
  EXPECT_EQ(call("proxy_http",
                 {{"request", {{"baseUrl", sim->box_base}, {"method", "POST"}, {"path", "/sim/echo?m=r3"}, {"form", form}}}}),
            "error decode file a.bin failed: invalid length 2 (not a multiple of 4)");
  // The data is repaired first, so the next refusal can only be about the media type.
  form["files"][0]["dataB64"] = "YQ==";
  form["files"][0]["contentType"] = "image";
  EXPECT_EQ(call("proxy_http",
                 {{"request", {{"baseUrl", sim->box_base}, {"method", "POST"}, {"path", "/sim/echo?m=r4"}, {"form", form}}}}),
            "error invalid content-type: invalid media type: missing '/'");
  EXPECT_EQ(call("proxy_http", {{"request",
                                 {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/sim/echo?m=r5"},
                                  {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}}}}),
            "error request failed: invalid HTTP header value for X-A");
  // These last two fail while the arguments are being read, so their texts name the command and
  // the argument.
  EXPECT_EQ(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"path", "/x"}}}}),
            "error invalid args `request` for command `proxy_http`: missing field `method`");
  EXPECT_EQ(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/x"},
                                             {"headers", {{"X-A", 1}}}}}}),
            "error invalid args `request` for command `proxy_http`: invalid type: integer `1`, expected a string");
  // Each refused request had its own marker, so a count of 0 for each shows that none reached the
  // box.
  for (const char* m : {"m=r1", "m=r2", "m=r3", "m=r4", "m=r5"}) EXPECT_EQ(box_requests_to(sim, m), 0) << m;
}

TEST(ProxyHttp, BodiesMethodsAndHeadersAsTheBoxSeesThem) {
  NEED_SIM();
  // The doubled slash after the base and the ready-made %20 are there on purpose. The box must see
  // /sim/echo?a=1&b=%20, with the extra slashes removed and the escape not encoded again.
  const auto echo = [&](json request) {
    request["baseUrl"] = sim->box_base + "//";
    request["path"] = "/sim/echo?a=1&b=%20";
    return echo_of(ok_json(call("proxy_http", {{"request", request}})));
  };
  // Form wins over json: fields first, then files, each in list order.
  json form = {{"fields", {{{"name", "z"}, {"value", "1"}}, {{"name", "a"}, {"value", "中"}}}},
               {"files", {{{"fieldName", "up"}, {"filename", "a.bin"}, {"dataB64", base64_encode(std::string("\x00\x01\xff", 3))},
                           {"contentType", "image/png"}},
                          {{"fieldName", "up2"}, {"filename", "b.txt"}, {"dataB64", ""}}}}};
  json e = echo({{"method", "patch"}, {"form", form}, {"json", {{"k", 1}}}});
  EXPECT_EQ(e["method"], "PATCH");
  EXPECT_EQ(e["url"], "/sim/echo?a=1&b=%20");
  // Two fields and two files make four parts; the json given beside the form adds nothing.
  ASSERT_EQ(e["parts"].size(), 4u) << e.dump();
  // A plain field has neither a filename nor a content type, and "MQ==" is its value 1.
  EXPECT_EQ(e["parts"][0], (json{{"name", "z"}, {"filename", nullptr}, {"contentType", nullptr}, {"dataB64", "MQ=="}}));
  EXPECT_EQ(e["parts"][1]["name"], "a");
  EXPECT_EQ(e["parts"][1]["dataB64"], base64_encode("中"));
  // The file holds a NUL and a 0xFF byte, so this fails if the content is ever treated as a C
  // string or as UTF-8 text.
  EXPECT_EQ(e["parts"][2], (json{{"name", "up"}, {"filename", "a.bin"}, {"contentType", "image/png"},
                                 {"dataB64", base64_encode(std::string("\x00\x01\xff", 3))}}));
  // An empty file is still sent as a part with its name.
  EXPECT_EQ(e["parts"][3]["filename"], "b.txt");
  EXPECT_EQ(e["parts"][3]["dataB64"], "");
  // libcurl can add Expect: 100-continue to uploads by itself and then hold the body back for the
  // server's go-ahead. The box must not see that header.
  EXPECT_EQ(header_of(e, "expect"), "<none>");

  // json null and text: the text, with no content type; json alone: application/json.
  e = echo({{"method", "POST"}, {"json", nullptr}, {"text", "raw body"}, {"headers", {{"X-Empty", ""}, {"Accept", "x/y"}}}});
  EXPECT_EQ(e["bodyB64"], base64_encode("raw body"));
  EXPECT_EQ(header_of(e, "content-type"), "<none>");
  // The header arrives with an empty value rather than being absent. libcurl takes "Name:" with
  // nothing after it as an order to remove the header, so sending an empty one needs its special
  // form.
  EXPECT_EQ(header_of(e, "x-empty"), "");
  EXPECT_EQ(header_of(e, "accept"), "x/y");
  e = echo({{"method", "put"}, {"json", {{"k", "v"}}}});
  EXPECT_EQ(e["bodyB64"], base64_encode(R"({"k":"v"})"));
  EXPECT_EQ(header_of(e, "content-type"), "application/json");
  // Without an Accept from the caller the default is sent; above, the caller's "x/y" replaced it.
  EXPECT_EQ(header_of(e, "accept"), "*/*");
  // HEAD: the answer's length is announced, its body never comes.
  const json head = ok_json(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "head"}, {"path", "/sim/echo"}}}}));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["text"], "");
}

TEST(ProxyHttp, RepliesTimeLimitsAndRedirects) {
  NEED_SIM();
  struct Case {
    const char* name;
    int status;
    const char* type;  // null: no Content-Type
    const char* body;
    json text, bytes;
  };
  // A reply fills either text or bytes and leaves the other null. Empty content stays an empty
  // string, so "empty" differs from "not this kind". A reply without a type counts as bytes, and
  // 404 and 500 are ordinary replies here, not errors.
  const Case cases[] = {
      {"html", 200, "TEXT/HTML", "<p>\xFF</p>", "<p>\xEF\xBF\xBD</p>", nullptr},
      {"json", 200, "application/json; charset=utf-8", "{}", "{}", nullptr},
      {"png", 200, "image/png", "\x89PNG", nullptr, base64_encode("\x89PNG")},
      {"untyped", 200, nullptr, "abc", nullptr, "YWJj"},
      {"empty", 200, "text/plain", "", "", nullptr},
      {"missing", 404, "text/plain", "nope", "nope", nullptr},
      {"broken", 500, "application/octet-stream", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json headers = json::array();
    if (c.type) headers.push_back({"Content-Type", c.type});
    sim->script(c.name, {{"status", c.status}, {"headers", headers}, {"steps", {{{"b64", base64_encode(c.body)}}}}});
    const json r = ok_json(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"},
                                                            {"path", std::string("/sim/script/") + c.name}}}}));
    // The whole object is compared, so a key added to the reply must be added here too.
    EXPECT_EQ(r, (json{{"status", c.status}, {"contentType", c.type ? json(c.type) : json(nullptr)},
                       {"text", c.text}, {"bytesB64", c.bytes}}));
  }

  // A limit of 0 (100 ms) fails against a box that answers after 1 s; no limit waits for it.
  sim->sim.call("POST", "/boxes/" + sim->box_ip + "/routes", {{"path", "/info/device"}, {"delayMs", 1000}});
  const std::string limited =
      call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/info/device"}, {"timeoutMs", 0}}}});
  EXPECT_EQ(limited.rfind("error request failed: ", 0), 0u) << limited;
  EXPECT_NE(limited.find("timed out"), std::string::npos) << limited;
  // The same delayed route succeeds once timeoutMs is left out, as the default limit is far above
  // 1 s.
  EXPECT_EQ(ok_json(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/info/device"}}}}))["status"], 200);
  sim->sim.call("POST", "/boxes/" + sim->box_ip + "/routes", {{"path", "/info/device"}});

  // A redirect to ftp:// is refused before anything connects to its port.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the system picks a free one. It is read back
  // before the ftp address is built from it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/file";
  sim->script("to-ftp", {{"status", 302}, {"headers", {{"Location", ftp}}}});
  // A 307 with a relative target: the client has to resolve it against the box and repeat the POST
  // with its body.
  sim->script("to-echo", {{"status", 307}, {"headers", {{"Location", "/sim/echo"}}}});
  const std::string refused =
      call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "GET"}, {"path", "/sim/script/to-ftp"}}}});
  EXPECT_EQ(refused.rfind("error request failed: ", 0), 0u) << refused;
  // A negative result means that no connection was waiting. The listener was open the whole time,
  // so an attempt would have been queued here.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
  const json followed = ok_json(call("proxy_http", {{"request", {{"baseUrl", sim->box_base}, {"method", "POST"},
                                                                 {"path", "/sim/script/to-echo"}, {"text", "again"}}}}));
  // The body came through the redirect unchanged, so it was sent a second time.
  EXPECT_EQ(echo_of(followed)["bodyB64"], base64_encode("again"));
}

// Builds the arguments of a proxy_sse call. The extra fields are taken by value and completed with
// the address; the trailing slash on the base must not double the one that starts the path.
json sse_request(test::HttpSim* sim, const std::string& path, json extra = json::object()) {
  extra["baseUrl"] = sim->box_base + "/";
  extra["path"] = path;
  return {{"request", extra}, {"onFrame", "__CHANNEL__:7"}};
}

TEST(ProxySse, BlocksInOrderWithTheEdgeCases) {
  NEED_SIM();
  // The first block is split by a pause, the third uses CRLF, and the run of newlines yields empty
  // blocks that are dropped. The encoded step loses its leading U+3000 and has its broken
  // character replaced by U+FFFD. "data: last" has no delimiter and is delivered when the stream
  // ends.
  const json steps = {{{"text", "data: 1\n"}}, {{"pauseMs", 50}}, {{"text", "\ndata: 2\n\n"}},
                      {{"text", "event: e\r\ndata: 3\r\n\r\nx\n\n"}}, {{"text", "\n\n\n\n"}},
                      {{"b64", base64_encode("\xE3\x80\x80v\xF0\x90\x80\n\n")}}, {{"text", "data: last"}}};
  sim->script("sse", {{"headers", {{"Content-Type", "text/event-stream"}}}, {"steps", steps}});
  auto sink = std::make_shared<test::FrameSink>();
  EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/script/sse", {{"method", "Get"}}), sink), "ok null");
  EXPECT_EQ(sink->frames(), (std::vector<std::string>{"data: 1", "data: 2", "event: e\r\ndata: 3", "x", "v\xEF\xBF\xBD",
                                                      "data: last"}));

  // Exactly 1 MiB without a delimiter waits; one byte more fails, after the blocks before it.
  sim->script("mib", {{"steps", {{{"fill", {{"byte", 'a'}, {"count", 1048576}}}}, {{"pauseMs", 100}}, {{"text", "\n\nok\n\n"}}}}});
  // A fresh sink for each call, because a sink keeps the frames it was given.
  sink = std::make_shared<test::FrameSink>();
  EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/script/mib", {{"method", "GET"}}), sink), "ok null");
  ASSERT_EQ(sink->frames().size(), 2u);
  EXPECT_EQ(sink->frames()[0].size(), 1048576u);
  // The fill is one byte over the limit. The pause keeps the closing delimiter away from it, so
  // the cutter faces 1048577 bytes with no end in sight.
  sim->script("over", {{"steps", {{{"text", "a\n\n"}}, {{"fill", {{"byte", 'b'}, {"count", 1048577}}}}, {{"pauseMs", 200}}, {{"text", "\n\n"}}}}});
  sink = std::make_shared<test::FrameSink>();
  EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/script/over", {{"method", "get"}}), sink), "error sse frame too large");
  EXPECT_EQ(sink->frames(), std::vector<std::string>{"a"});

  // 404: no messages; a reset after two blocks: those two, then the read error.
  sim->script("gone", {{"status", 404}, {"steps", {{{"text", "data: never\n\n"}}}}});
  sink = std::make_shared<test::FrameSink>();
  EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/script/gone"), sink), "error sse http status: 404 Not Found");
  EXPECT_TRUE(sink->frames().empty());
  // The pause gives the two blocks time to be read before the reset, which could otherwise discard
  // data still on its way.
  sim->script("cut", {{"steps", {{{"text", "data: a\n\ndata: b\n\n"}}, {{"pauseMs", 50}}}}, {"end", "reset"}});
  sink = std::make_shared<test::FrameSink>();
  const std::string cut = call("proxy_sse", sse_request(sim, "/sim/script/cut", {{"method", "GET"}}), sink);
  EXPECT_EQ(cut.rfind("error sse stream read failed: ", 0), 0u) << cut;
  EXPECT_EQ(sink->frames(), (std::vector<std::string>{"data: a", "data: b"}));
}

TEST(ProxySse, MethodAndBodyAsTheBoxSeesThem) {
  NEED_SIM();
  // The echo's JSON comes without a blank line after it, so it arrives as the single last frame
  // when the stream ends. Any other number of frames gives null.
  const auto echoed = [&](json extra) {
    auto sink = std::make_shared<test::FrameSink>();
    EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/echo", extra), sink), "ok null");
    return sink->frames().size() == 1 ? json::parse(sink->frames()[0]) : json(nullptr);
  };
  for (const char* m : {"GET", "get", "gEt"}) {
    const json e = echoed({{"method", m}});
    EXPECT_EQ(e["method"], "GET") << m;
    EXPECT_EQ(e["bodyB64"], "") << m;
  }
  // Whatever isn't GET in some casing is sent as POST, even PUT or a null method. With no body
  // given, the JSON text null is sent.
  for (json m : {json("POST"), json("PUT"), json("gets"), json(nullptr)}) {
    const json e = echoed({{"method", m}, {"headers", {{"X-Token", "t"}}}});
    EXPECT_EQ(e["method"], "POST") << m;
    EXPECT_EQ(e["bodyB64"], base64_encode("null")) << m;
    EXPECT_EQ(header_of(e, "content-type"), "application/json");
    EXPECT_EQ(header_of(e, "x-token"), "t");
  }
  EXPECT_EQ(echoed({{"body", {{"a", 1}}}})["bodyB64"], base64_encode(R"({"a":1})"));
}

TEST(ProxySse, AGonePageEndsTheCallAndOpenStreamsTakeNoThreads) {
  NEED_SIM();
  // 40 ticks with 250 ms between them keep a stream busy for about 10 s, and "hold" then leaves it
  // open. So no stream ends by itself while the threads are counted.
  json ticks = json::array();
  for (int i = 0; i < 40; ++i) ticks.push_back({{"text", "data: tick\n\n"}}), ticks.push_back({{"pauseMs", 250}});
  sim->script("ticks", {{"headers", {{"Content-Type", "text/event-stream"}}}, {"steps", ticks}, {"end", "hold"}});

  // One stream first, so the runtime and the client exist before counting.
  EXPECT_EQ(call("proxy_sse", sse_request(sim, "/sim/echo", {{"method", "GET"}}), std::make_shared<test::FrameSink>()),
            "ok null");
  const int threads_before = test::thread_count();
  constexpr int STREAMS = 200;
  std::vector<std::shared_ptr<test::FrameSink>> sinks;
  std::vector<std::shared_ptr<test::PendingCall>> answers;
  for (int i = 0; i < STREAMS; ++i) {
    sinks.push_back(std::make_shared<test::FrameSink>());
    answers.push_back(test::start_call("proxy_sse", sse_request(sim, "/sim/script/ticks", {{"method", "GET"}}), sinks.back()));
  }
  // Waiting for a first frame from every sink makes sure that all 200 streams are really open at
  // the moment of counting.
  for (auto& s : sinks) ASSERT_TRUE(s->wait_frames(1, std::chrono::seconds(30)));
  // Equal counts mean that 200 open streams run on the threads that were there before. One thread
  // per stream would show up as 200 more.
  EXPECT_EQ(test::thread_count(), threads_before);
  // A gone page is noticed when a frame can't be delivered, so the ticks must still be running at
  // this point. The next one comes within about 250 ms and ends the call.
  for (auto& s : sinks) s->go_away();
  for (auto& a : answers) EXPECT_EQ(a->wait(), "error sse channel send failed: channel closed");
  int closed = 0;
  // The box may notice the closed connections a little later than the callers get their answers.
  // The log is therefore counted afresh, up to 100 times with 50 ms between, about 5 s in all.
  for (int i = 0; i < 100 && closed < STREAMS; ++i) {
    closed = 0;
    // The log also lists other scripts, so entries are picked by name; a closedAt that isn't null
    // marks a connection that has ended.
    for (const auto& e : sim->script_log()) closed += e["name"] == "ticks" && !e["closedAt"].is_null();
    if (closed < STREAMS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closed, STREAMS) << "the box still holds connections the console gave up";
}

}  // namespace
}  // namespace vornale
