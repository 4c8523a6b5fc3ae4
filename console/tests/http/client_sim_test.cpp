// The shared client's own API against the simulated box: streamed request bodies, paused reading, cancel and
// per-request deadlines.
#include "http/http_client.hpp"
#include "http/sim_env.hpp"
#include "support/base64.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace vornale {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::header_of;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SharedClient, ContentLengthIsDigitsWithinSixtyFourBits) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"0", 0},
      {"1048576", 1048576},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // one past: none, never a small wrapped length
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    http::ResponseHead head;
    head.headers.push_back({"X-Other", "7"});
    if (value) head.headers.push_back({"content-LENGTH", *value});
    EXPECT_EQ(head.content_length(), want) << value.value_or("(none)");
  }
}

TEST(SharedClient, StreamsARequestBodyAndPausesAReaderThatFallsBehind) {
  NEED_SIM();
  // A body handed over in pieces larger than the send window, length unknown: sent chunked, no type added.
  http::Request req;
  req.method = "PUT";
  req.url = sim->box_base + "/sim/echo";
  req.streamed_body = true;
  auto started = http::shared_http_client().start(std::move(req));
  ASSERT_TRUE(started.ok()) << started.error();
  std::shared_ptr<http::Exchange> x = std::move(*started);
  std::string sent;
  const auto echo = test::run([&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 3; ++i) {
      std::string piece(300 * 1024, static_cast<char>('a' + i));
      sent += piece;
      auto op = x->write_body(std::move(piece));
      auto ok = co_await std::move(op);
      if (!ok) co_return "write failed: " + ok.error();
    }
    x->finish_body();
    auto head = co_await x->head();
    if (!head) co_return "head failed: " + head.error();
    auto body = co_await x->read_all();
    co_return body ? *body : "read failed: " + body.error();
  }());
  const json e = json::parse(echo, nullptr, false);
  ASSERT_TRUE(e.is_object()) << echo;
  EXPECT_EQ(e["method"], "PUT");
  EXPECT_EQ(*base64_decode_strict(e["bodyB64"].get<std::string>()), sent);
  EXPECT_EQ(header_of(e, "transfer-encoding"), "chunked");
  EXPECT_EQ(header_of(e, "expect"), "<none>");
  EXPECT_EQ(header_of(e, "content-type"), "<none>");
  EXPECT_EQ(header_of(e, "accept"), "*/*");

  // 4 MiB read slowly: the transfer pauses while the reader is behind and every byte still arrives in order.
  json steps = json::array();
  for (int i = 0; i < 64; ++i) steps.push_back({{"fill", {{"byte", 'a' + i % 26}, {"count", 65536}}}});
  sim->script("big", {{"headers", {{"Content-Type", "application/octet-stream"}}}, {"steps", steps}});
  http::Request big;
  big.url = sim->box_base + "/sim/script/big";
  auto y = http::shared_http_client().start(std::move(big));
  ASSERT_TRUE(y.ok());
  std::shared_ptr<http::Exchange> reader = std::move(*y);
  const auto got = test::run([&]() -> asio::awaitable<std::string> {
    auto head = co_await reader->head();
    if (!head) co_return "head failed";
    std::string all;
    for (;;) {
      auto piece = co_await reader->read();
      if (!piece) co_return "read failed: " + piece.error();
      if (piece->empty()) co_return all;
      EXPECT_LE(piece->size(), http::RECEIVE_WINDOW + 16384);
      all += *piece;
      co_await sleep_for(std::chrono::milliseconds(5));
    }
  }());
  ASSERT_EQ(got.size(), 64u * 65536u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i) * 65536], 'a' + i % 26) << i;
}

// read_all hands over the rest of the body once, whether the reader came before the body or after the
// transfer had paused for it, with or without a Content-Length; a body asked for whole lands in the storage
// the request offers when that has room; a body cut short of its Content-Length fails.
TEST(SharedClient, ReadsAWholeBodyInOnePiece) {
  NEED_SIM();
  constexpr std::size_t PIECE = 65536;
  struct Case {
    const char* name;
    int pieces;           // sent
    int declared;         // pieces named in Content-Length; 0: none (chunked)
    int late_ms;          // the reader's delay after the head
    bool whole;           // Request::whole_body
    std::size_t offered;  // room in Request::body_storage
    bool ok;
  };
  const Case cases[] = {
      {"sized", 16, 16, 0, false, 0, true},
      {"sized, reader late", 16, 16, 300, false, 0, true},
      {"chunked, reader late", 16, 0, 300, false, 0, true},
      {"whole, chunked, reader late", 16, 0, 300, true, 0, true},
      {"whole, room offered", 16, 16, 0, true, 2 * 1024 * 1024, true},
      {"whole, too little room offered", 16, 16, 0, true, 100000, true},
      {"cut short", 8, 16, 0, false, 0, false},
      {"whole, cut short", 8, 16, 0, true, 0, false},
  };
  for (const Case& c : cases) {
    json steps = json::array();
    for (int i = 0; i < c.pieces; ++i) steps.push_back({{"fill", {{"byte", 'a' + i}, {"count", PIECE}}}});
    json headers = {{"Content-Type", "application/octet-stream"}};
    if (c.declared) headers["Content-Length"] = std::to_string(c.declared * PIECE);
    const std::string name = "whole" + std::to_string(&c - cases);
    sim->script(name, {{"headers", headers}, {"steps", steps}});
    http::Request req;
    req.url = sim->box_base + "/sim/script/" + name;
    req.whole_body = c.whole;
    req.body_storage.reserve(c.offered);
    const char* offered = req.body_storage.data();
    auto started = http::shared_http_client().start(std::move(req));
    ASSERT_TRUE(started.ok()) << c.name;
    std::shared_ptr<http::Exchange> x = std::move(*started);
    std::string got;
    const std::string error = test::run([&]() -> asio::awaitable<std::string> {
      auto head = co_await x->head();
      if (!head) co_return "head failed: " + head.error();
      if (c.late_ms) co_await sleep_for(std::chrono::milliseconds(c.late_ms));
      auto body = co_await x->read_all();
      if (!body) co_return body.error();
      got = std::move(*body);
      co_return "";
    }());
    if (!c.ok) {
      EXPECT_NE(error, "") << c.name;
      continue;
    }
    ASSERT_EQ(error, "") << c.name;
    ASSERT_EQ(got.size(), c.pieces * PIECE) << c.name;
    for (int i = 0; i < c.pieces; ++i) ASSERT_EQ(got[i * PIECE + PIECE - 1], 'a' + i) << c.name << " " << i;
    if (c.offered) {
      EXPECT_EQ(got.data() == offered, c.offered >= got.size()) << c.name;
    }
  }
}

// A body limit stops read_all (and fetch) there and closes the connection, also when the peer would go on
// sending or holds the body open; a body of exactly the limit is whole. The reader may come before the body or
// after the window has filled.
TEST(SharedClient, ABodyLimitStopsTheBodyThere) {
  NEED_SIM();
  constexpr std::size_t LIMIT = http::REPLY_BODY_LIMIT;
  struct Case {
    const char* name;
    std::size_t sent;
    bool held;    // the peer keeps the connection open after the bytes
    int late_ms;  // the reader's delay after the head; fetch when 0
    bool cut;
  };
  const Case cases[] = {
      {"held open past the limit", 1024 * 1024, true, 0, true},
      {"held open past the limit, reader late", 1024 * 1024, true, 300, true},
      {"exactly the limit", LIMIT, false, 0, false},
      {"one byte more", LIMIT + 1, false, 0, true},
      {"one byte more, reader late", LIMIT + 1, false, 300, true},
  };
  for (const Case& c : cases) {
    const std::string name = "capped" + std::to_string(&c - cases);
    sim->script(name, {{"headers", {{"Content-Type", "application/json"}}},
                       {"steps", {{{"fill", {{"byte", 'c'}, {"count", c.sent}}}}}},
                       {"end", c.held ? "hold" : "end"}});
    http::Request req;
    req.url = sim->box_base + "/sim/script/" + name;
    req.body_limit = LIMIT;
    bool cut = false;
    std::string got;
    const std::string error = test::run([&]() -> asio::awaitable<std::string> {
      if (!c.late_ms) {
        auto r = co_await http::shared_http_client().fetch(std::move(req));
        if (!r) co_return r.error();
        got = std::move(r->body);
        cut = r->body_cut;
        co_return "";
      }
      auto started = http::shared_http_client().start(std::move(req));
      if (!started) co_return started.error();
      std::unique_ptr<http::Exchange> x = std::move(*started);
      auto head = co_await x->head();
      if (!head) co_return head.error();
      co_await sleep_for(std::chrono::milliseconds(c.late_ms));
      auto body = co_await x->read_all();
      if (!body) co_return body.error();
      got = std::move(*body);
      cut = x->body_cut();
      co_return "";
    }());
    ASSERT_EQ(error, "") << c.name;
    EXPECT_EQ(got, std::string(std::min(c.sent, LIMIT), 'c')) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    if (!c.held) continue;
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      for (const auto& e : sim->script_log()) closed = closed || (e["name"] == name && !e["closedAt"].is_null());
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed) << c.name << ": the box never saw the connection close";
  }
}

TEST(SharedClient, CancelClosesTheConnectionAndDeadlinesEndRequests) {
  NEED_SIM();
  sim->script("held", {{"headers", {{"Content-Type", "text/event-stream"}}},
                       {"steps", {{{"text", "data: 1\n\n"}}}},
                       {"end", "hold"}});
  http::Request req;
  req.url = sim->box_base + "/sim/script/held";
  auto started = http::shared_http_client().start(std::move(req));
  ASSERT_TRUE(started.ok());
  std::shared_ptr<http::Exchange> x = std::move(*started);
  const auto first = test::run([&]() -> asio::awaitable<std::string> {
    auto head = co_await x->head();
    if (!head) co_return "head failed";
    auto piece = co_await x->read();
    co_return piece ? *piece : piece.error();
  }());
  EXPECT_EQ(first, "data: 1\n\n");
  x->cancel();
  const auto after_cancel = test::run([&]() -> asio::awaitable<std::string> {
    auto piece = co_await x->read();
    co_return piece ? "more" : piece.error();
  }());
  EXPECT_EQ(after_cancel, http::CANCELLED_TEXT);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    for (const auto& e : sim->script_log()) closed = closed || (e["name"] == "held" && !e["closedAt"].is_null());
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "the box never saw the connection close";

  // A per-request deadline covers waiting for the head.
  sim->script("late", {{"steps", {{{"pauseMs", 2000}}, {{"text", "x"}}}}});
  http::Request late;
  late.url = sim->box_base + "/sim/script/late";
  late.timeout = std::chrono::milliseconds(300);
  const auto r = test::run(http::shared_http_client().fetch(std::move(late)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vornale
