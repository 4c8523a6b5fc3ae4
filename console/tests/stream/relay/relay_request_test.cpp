/*
 * Table-driven tests for turning a request target into either a StreamRequest or a refusal text,
 * for percent-decoding, and for the origin check. The parser returns a variant, so each test
 * settles which alternative it holds before reading it. Targets expected to parse go through one
 * helper that hands back the fields; refusals are compared with their full text, so rewording a
 * reason breaks a test.
 */
#include "stream/relay/relay_request.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vornale {
namespace {

// A refusal is recorded as a failure but does not stop the test: the caller gets a default
// StreamRequest. The streamed std::get runs only when the expectation fails, so it does not throw
// on an accepted target.
StreamRequest accepted(std::string_view target) {
  auto r = parse_stream_request(target);
  EXPECT_TRUE(std::holds_alternative<StreamRequest>(r)) << target << " -> " << std::get<std::string>(r);
  return std::holds_alternative<StreamRequest>(r) ? std::get<StreamRequest>(r) : StreamRequest{};
}

TEST(RelayRequest, RefusalsNameTheirReason) {
  // The missing query is reported before the path is judged, so an empty target gets that reason.
  // The path must match exactly, including case and trailing slash.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/stream", "URI 缺少查询参数: /stream"},
      {"", "URI 缺少查询参数: "},
      {"/stream?", "缺少 device 参数"},
      {"/other?device=a:1", "未知路径: /other"},
      {"/stream/?device=a:1", "未知路径: /stream/"},
      {"/Stream?device=a:1", "未知路径: /Stream"},
      {"/stream?device=10.0.0.5", "device 参数应为 hostIp:adbPort: 10.0.0.5"},
      {"/stream?devic%65=a:1", "缺少 device 参数"},  // keys are not decoded
      // Control characters after decoding name no device; the reason shows them escaped.
      {"/stream?device=a:1%0A[relay] forged", "device 参数应为 hostIp:adbPort: a:1\\x0a[relay] forged"},
      {"/stream?device=a%7F:1", "device 参数应为 hostIp:adbPort: a\\x7f:1"},
      {"/stream?device=a:1%C2%85", "device 参数应为 hostIp:adbPort: a:1\\u0085"},
      {"/stream?device=a%09b", "device 参数应为 hostIp:adbPort: a\\x09b"},
  };
  for (const auto& [target, reason] : cases) {
    auto r = parse_stream_request(target);
    // Must be fatal, since std::get on the next line would throw if the target had been accepted.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << target;
    EXPECT_EQ(std::get<std::string>(r), reason) << target;
  }
}

TEST(RelayRequest, FieldsFollowTheirRules) {
  // %3A becomes a colon before the host:port shape is checked. The other fields show the defaults.
  StreamRequest d = accepted("/stream?device=10.0.0.5%3A5555");
  EXPECT_EQ(d.device, "10.0.0.5:5555");
  EXPECT_EQ(d.role, ViewerRole::MASTER);
  EXPECT_FALSE(d.rtsp_engine);
  EXPECT_EQ(d.max_size, 1280u);
  EXPECT_EQ(d.max_fps, 60u);
  EXPECT_EQ(d.bit_rate, 10000000u);
  EXPECT_EQ(d.audio_bit_rate, 128000u);
  EXPECT_FALSE(d.audio);
  EXPECT_FALSE(d.custom_options);
  EXPECT_FALSE(d.direct_mode);

  EXPECT_EQ(accepted("/stream?device=a:1&role=viewer").role, ViewerRole::VIEWER);
  // Role values are case-sensitive and an unknown one falls back to MASTER, whereas the engine
  // value below matches in upper case.
  EXPECT_EQ(accepted("/stream?device=a:1&role=Viewer").role, ViewerRole::MASTER);
  EXPECT_TRUE(accepted("/stream?device=a:1&engine=RTSP").rtsp_engine);
  EXPECT_FALSE(accepted("/stream?engine=rtsp&device=a:1&engine=x").rtsp_engine);  // later pieces win
  EXPECT_TRUE(accepted("/stream?device=a:1&audio=1").audio);
  EXPECT_FALSE(accepted("/stream?device=a:1&audio=true").audio);

  // An unusable number keeps the default and does not count as a custom option; 99999999999 does
  // not fit 32 bits.
  for (const char* bad : {"0", "-5", "99999999999", "7x", ""}) {
    const auto r = accepted(std::string("/stream?device=a:1&maxSize=") + bad);
    EXPECT_EQ(r.max_size, 1280u) << bad;
    EXPECT_FALSE(r.custom_options) << bad;
  }
  // %2B30 decodes to "+30", which parses as 30; a bare plus would decode to a space.
  const auto custom = accepted("/stream?device=a:1&maxSize=720&maxFps=%2B30&bitRate=8000000");
  EXPECT_EQ(custom.max_size, 720u);
  EXPECT_EQ(custom.max_fps, 30u);
  EXPECT_EQ(custom.bit_rate, 8000000u);
  EXPECT_TRUE(custom.custom_options);

  const auto direct = accepted("/stream?device=a:1&directVideo=27183&directControl=27184");
  EXPECT_TRUE(direct.direct_mode);
  ASSERT_TRUE(direct.direct_request());
  EXPECT_EQ(direct.direct_request()->video_port, 27183);
  EXPECT_EQ(direct.direct_request()->control_port, 27184);
  EXPECT_FALSE(accepted("/stream?device=a:1&directVideo=27183&directControl=0").direct_mode);
  EXPECT_FALSE(accepted("/stream?device=a:1&directControl=27184").direct_mode);
  // The later directVideo=x cancels the valid 27183, unlike a malformed identity below, which
  // leaves the earlier one standing. 70000 is refused because a port ends at 65535.
  EXPECT_FALSE(accepted("/stream?device=a:1&directVideo=27183&directControl=27184&directVideo=x").direct_mode);
  EXPECT_FALSE(accepted("/stream?device=a:1&directVideo=70000&directControl=27184").direct_mode);

  EXPECT_EQ(accepted("/stream?device=a:1&ctrlPort=9000").ctrl_port, std::optional<std::uint16_t>(9000));
  EXPECT_EQ(accepted("/stream?device=a:1&identity=u:p&identity=nocolon").identity, std::optional<std::string>("u:p"));
  EXPECT_FALSE(accepted("/stream?device=a:1&identity=nocolon").identity);
  EXPECT_EQ(accepted("/stream?&&device&device=a:1&unknown=3").device, "a:1");
}

TEST(RelayRequest, PercentDecoding) {
  // Malformed escapes stay as written: in "%%41" the first percent is kept and %41 becomes A. The
  // lone byte ff is not valid UTF-8 and turns into U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%41", "A"},       {"a+b", "a b"},     {"100%", "100%"},      {"%zz", "%zz"},
      {"%4", "%4"},       {"%2B", "+"},       {"%e4%bd%a0", "你"},    {"%ff", "\xEF\xBF\xBD"},
      {"a%0Ab", "a\nb"},  {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_query_value(in), out) << in;
}

TEST(RelayRequest, OnlyTheConsolesOwnPageOrNoOriginMayConnect) {
  const std::array<std::string, 1> allowed{"vornale://localhost"};
  EXPECT_TRUE(relay_origin_allowed(std::nullopt, allowed));
  EXPECT_TRUE(relay_origin_allowed(std::string_view("vornale://localhost"), allowed));
  // An origin header that is present but empty is refused, unlike an absent one, and neither a
  // longer host nor different case matches.
  for (std::string_view foreign : {"http://evil.example", "null", "", "vornale://localhost.evil", "VORNALE://localhost"}) {
    EXPECT_FALSE(relay_origin_allowed(foreign, allowed)) << foreign;
  }
}

}  // namespace
}  // namespace vornale
