// The control port's pure pieces: the request reader, the open arguments and the control-message framing.
#include "control_framing.hpp"
#include "control_port.hpp"
#include "mini_json.hpp"

#include <gtest/gtest.h>

namespace zqw {
namespace {

// Only acceptance is checked here, not the parsed value. The reader is lenient about stray commas
// between object members but strict about them inside arrays, and the value must be followed by
// nothing but whitespace.
TEST(BridgeJson, AcceptedAndRefusedLines) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"op":"ping"})", true},
      {"\x85{\"op\" : \"ping\"}\xa0", true},        // 0x85 and 0xA0 count as whitespace
      {R"({,"a":1,,"b":2,})", true},                // commas between members are skipped
      {R"({"a":[1,2,[true,false,null]]})", true},
      {R"({"a":[1,,2]})", false},
      {R"({"a":[,1]})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":1} x)", false},                      // trailing text
      {R"({"a":1)", false},                         // unterminated object
      {R"({"a":"open)", false},                     // unterminated string
      {R"({"a":tru})", false},
      {R"({"a":1e5e})", false},                     // a run that does not convert
      {R"({a:1})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok);
  }
}

TEST(BridgeJson, StringsNumbersAndRepeatedKeys) {
  // The raw string hands the backslashes to the parser itself. An unknown escape loses its
  // backslash and keeps its character, so \q becomes q.
  const auto v = parse_json(R"({"s":"a\"b\n\q\t","n":-2.5e1,"k":1,"k":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("s")->text, "a\"b\nq\t");
  EXPECT_DOUBLE_EQ(v->find("n")->number, -25);
  EXPECT_DOUBLE_EQ(v->find("k")->number, 1);  // the first member wins
  // A byte of 0x80 or more stands for the character of that code.
  EXPECT_EQ(parse_json("\"\xe9\"")->text, "\xc3\xa9");
  // Nesting is bounded.
  EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(100, ']')));
  EXPECT_EQ(json_quote("a\"\\\n\x01"), R"("a\"\\\n\u0001")");
}

TEST(BridgeOpenArgs, DefaultsAndConversions) {
  struct Case {
    const char* line;
    SessionParams want;
  };
  // Each expected value lists codec, size, frame rate, bit rate and audio. A negative or wrongly
  // typed member falls back to its own default, whereas 0 is kept. Fractions are cut off (720.9
  // gives 720) and 1e12 is capped at the 32-bit maximum, 4294967295.
  const std::vector<Case> cases = {
      {R"({"op":"open"})", {"h264", 1280, 30, 10000000, false}},
      {R"({"op":"open","args":7})", {"h264", 1280, 30, 10000000, false}},
      {R"({"op":"open","args":{"maxSize":-1,"maxFps":"60","videoBitRate":null}})", {"h264", 1280, 30, 10000000, false}},
      {R"({"op":"open","args":{"maxSize":720.9,"maxFps":0,"videoBitRate":1e12,"videoCodec":"h265","audio":true}})",
       {"h265", 720, 0, 4294967295U, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto v = parse_json(c.line);
    // Stops before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(v);
    EXPECT_EQ(read_open_args(&*v), c.want);
  }
}

TEST(BridgeFraming, MessageLengthsByType) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Framed::Kind kind;
    std::size_t length;
  };
  using K = Framed::Kind;
  auto bytes = [](std::uint8_t type, std::size_t n) {
    std::vector<std::uint8_t> b(n, 0);
    b[0] = type;
    return b;
  };
  // One type byte, four big-endian length bytes and three of body make 8; index 4 is the lowest
  // length byte.
  auto text = bytes(1, 8);  // type 1 with a 3-byte body: length field 3 at offset 1
  text[4] = 3;
  // The length field ends at index 13, right before the body, so a length of 2 gives 14 + 2 = 16.
  auto clip = bytes(9, 14 + 2);
  clip[13] = 2;
  // Index 10 is the highest length byte, which makes the length 0x7f000000. No body follows, yet
  // the result is TOO_LONG and not INCOMPLETE: the length alone decides, without waiting for the
  // bytes.
  auto huge = bytes(9, 14);
  huge[10] = 0x7f;
  // Surplus bytes are left for the next message: 40 bytes starting with a touch yield a length of
  // 32. Types 23 and 26 take the whole buffer instead. Length is 0 whenever the kind is not
  // MESSAGE.
  const std::vector<Case> cases = {
      {"key", bytes(0, 14), K::MESSAGE, 14},
      {"key, partial", bytes(0, 13), K::INCOMPLETE, 0},
      {"text", text, K::MESSAGE, 8},
      {"text, body partial", std::vector<std::uint8_t>(text.begin(), text.end() - 1), K::INCOMPLETE, 0},
      {"text, length partial", bytes(1, 3), K::INCOMPLETE, 0},
      {"touch", bytes(2, 40), K::MESSAGE, 32},
      {"scroll", bytes(3, 21), K::MESSAGE, 21},
      {"back", bytes(4, 2), K::MESSAGE, 2},
      {"get clipboard", bytes(8, 3), K::MESSAGE, 2},
      {"display power", bytes(10, 2), K::MESSAGE, 2},
      {"expand", bytes(5, 1), K::MESSAGE, 1},
      {"rotate", bytes(11, 1), K::MESSAGE, 1},
      {"reset video", bytes(17, 2), K::MESSAGE, 1},
      {"set clipboard", clip, K::MESSAGE, 16},
      {"set clipboard over the cap", huge, K::TOO_LONG, 0},
      {"type 21", bytes(21, 5), K::MESSAGE, 5},
      {"type 23 takes all", bytes(23, 7), K::MESSAGE, 7},
      {"type 26 takes all", bytes(26, 12), K::MESSAGE, 12},
      {"empty", {}, K::INCOMPLETE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = frame_control_message(c.bytes);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.length, c.length);
  }
}

}  // namespace
}  // namespace zqw
