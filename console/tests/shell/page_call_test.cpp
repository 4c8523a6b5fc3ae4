/*
 * Tests the pieces that carry calls and events between a page and its host. A call is a key line
 * followed by a JSON object, and its answer goes back in a JSON envelope. The other tests cover
 * the key itself, the script that values are filled into, the windows that listen for an event,
 * and which page of a window is still current.
 */
#include "shell/event_hub.hpp"
#include "shell/invoke_key.hpp"
#include "shell/page_call.hpp"
#include "shell/page_liveness.hpp"
#include "shell/page_script.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornale {
namespace {

TEST(PageCall, ChecksTheKeyFirstThenParsesWellFormedCallsOnly) {
  // The body is JSON text inside a JSON string: it is unescaped once and handed on as text, not as
  // a parsed object.
  auto ok = parse_page_call("k\n" R"({"cmd":"e2e_echo","body":"{\"a\":1}"})", "k");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->command, "e2e_echo");
  EXPECT_EQ(ok->body, R"({"a":1})");
  // Both fields must be strings, so a missing body, a numeric cmd and an object as body fail with
  // the same text as broken JSON.
  for (const char* bad : {"k\n", "k\n[]", "k\n{", "k\n" R"({"cmd":"x"})", "k\n" R"({"cmd":1,"body":"{}"})",
                          "k\n" R"({"cmd":"x","body":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_page_call(bad, "k").error(), "malformed call");
  }
  // A wrong or missing key is refused before the body is looked at, however large or broken it is.
  const std::string huge = "x\n" + std::string(65 * 1024 * 1024, '{');
  // The key is k, so these are an empty text, a call without a key line, a longer key that begins
  // with the right one, an empty key, and a wrong key before 65 MiB of braces.
  for (const std::string& bad : {std::string(""), std::string("{\"cmd\":\"x\",\"body\":\"{}\"}"),
                                 std::string("kk\n{}"), std::string("\n{}"), huge}) {
    EXPECT_EQ(parse_page_call(bad, "k").error(), BAD_KEY_TEXT);
  }
  const std::string call = R"({"cmd":"x","body":"{}"})";
  // The limit counts the bytes after the key line: call.size() bytes pass, and one trailing space
  // is one too many.
  EXPECT_EQ(parse_page_call("k\n" + call + " ", "k", call.size()).error(), "call too large");
  EXPECT_TRUE(parse_page_call("k\n" + call, "k", call.size()).ok());
}

// A 512 MiB file in Base64 with room for the command's envelope fits one call.
static_assert(PAGE_CALL_MAX_BYTES >= (512ull * 1024 * 1024 + 2) / 3 * 4 + 16 * 1024 * 1024);

TEST(PageCall, ReplyEnvelopes) {
  EXPECT_EQ(reply_ok_envelope(R"({"a":1})"), R"({"ok":true,"v":{"a":1}})");
  EXPECT_EQ(reply_ok_envelope(""), R"({"ok":true,"v":null})");
  const auto e = nlohmann::json::parse(reply_error_envelope("LOCKED|90|稍后\"再试"));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["e"], "LOCKED|90|稍后\"再试");
}

TEST(InvokeKey, Z85KnownAnswerAndKeyShape) {
  const char HELLO[] = {'\x86', '\x4F', '\xD2', '\x6F', '\xB5', '\x59', '\xF7', '\x5B'};
  // Z85 turns each 4 bytes into 5 characters, so these 8 bytes give 10.
  EXPECT_EQ(z85_encode(std::string_view(HELLO, 8)), "HelloWorld");  // ZeroMQ RFC 32 test vector
  const std::string a = make_invoke_key(), b = make_invoke_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(invoke_key_equals(a, a));
  EXPECT_FALSE(invoke_key_equals(a, b));
  EXPECT_FALSE(invoke_key_equals(a, a.substr(1)));
}

TEST(PageScript, FillsAndEscapesValues) {
  const std::string s =
      bridge_script("k='__VORNALE_KEY__' l='__VORNALE_LABEL__' o='__VORNALE_ORIGIN__' p='__VORNALE_PAINTING__'",
                    "a'b\\c", "main", "vornale://localhost", "0.1.7", "cpu");
  // The quote and the backslash get a backslash each; unescaped, the quote would end the script's
  // string early.
  EXPECT_EQ(s, "k='a\\'b\\\\c' l='main' o='vornale://localhost' p='cpu'");
  const std::string_view source = bridge_script_source();
  // If the script source lost a placeholder, filling would find nothing to replace and the page
  // would not get that value.
  EXPECT_NE(source.find("__VORNALE_KEY__"), std::string_view::npos);
  EXPECT_NE(source.find("__VORNALE_PAINTING__"), std::string_view::npos);
  EXPECT_NE(source.find("__CHANNEL__:"), std::string_view::npos);
}

TEST(EventHub, DeliversOnlyToListeningWindowsUntilForgotten) {
  EventHub hub;
  const auto a = hub.listen(1, "stream-error");
  hub.listen(2, "stream-error");
  hub.listen(2, "ime-recovered");
  EXPECT_EQ(hub.listeners_of("stream-error"), (std::vector<WindowId>{1, 2}));
  hub.unlisten(1, "stream-error", a);
  EXPECT_FALSE(hub.listening(1, "stream-error"));
  hub.forget(2);
  EXPECT_TRUE(hub.listeners_of("stream-error").empty());
  EXPECT_TRUE(hub.listeners_of("ime-recovered").empty());
}

TEST(PageLiveness, ANewPageOrAClosedWindowEndsTheOldOne) {
  PageLiveness live;
  const auto first = live.next_page(7);
  EXPECT_TRUE(live.alive(7, first));
  const auto second = live.next_page(7);
  // The window number is the same, so only the page number tells a reloaded page from the old one.
  EXPECT_FALSE(live.alive(7, first));
  EXPECT_TRUE(live.alive(7, second));
  live.window_gone(7);
  EXPECT_FALSE(live.alive(7, second));
}

}  // namespace
}  // namespace vornale
