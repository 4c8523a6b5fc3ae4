// The pure pieces of a device session: back-off steps, keep-warm windows, the shared header and forward
// listing, packet headers, mode choice.
#include "stream/session/connect_fallback.hpp"
#include "stream/session/shared_server.hpp"
#include "stream/session/stream_readers.hpp"
#include "stream/session/supervisor.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vornale {
namespace {

using namespace std::chrono_literals;

// The delay starts at 500 ms and doubles with each failure; the seventh would be 32000 and is cut
// to 30000.
TEST(SessionParts, BackoffSteps) {
  std::vector<long> got;
  for (std::uint32_t f = 1; f <= 9; ++f) got.push_back(failure_backoff(f).count());
  EXPECT_EQ(got, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(failure_backoff(0).count(), 500);  // after a per-session connection that ended
  got.clear();
  // Counted from 0 here: 300 ms doubled n times, so n = 4 would give 4800 and is cut to 3000.
  for (std::uint32_t n = 0; n < 6; ++n) got.push_back(booting_backoff(n).count());
  EXPECT_EQ(got, (std::vector<long>{300, 600, 1200, 2400, 3000, 3000}));
}

// The window is four times the longest recent gap: 40, 50 and 45 s give 4 × 50 = 200 s, where the
// median would give 180. 600 s would give 2400 and is cut to 1800. Gaps of 10 and 29 s get the
// full 1800 s, while 30 s is already multiplied, to 120. Without history it is 60 s.
TEST(SessionParts, KeepWarmWindowFollowsTheReturnGaps) {
  struct Case {
    std::vector<std::chrono::seconds> gaps;
    std::chrono::seconds window;
  };
  const std::vector<Case> cases{
      {{}, 60s},
      {{40s, 50s, 45s}, 200s},
      {{10s}, 1800s},
      {{29s}, 1800s},
      {{30s}, 120s},
      {{600s}, 1800s},
      // Only the newest 8 of up to 16 count: eight gaps of 40 s after eight of 400 s.
      {{400s, 400s, 400s, 400s, 400s, 400s, 400s, 400s, 40s, 40s, 40s, 40s, 40s, 40s, 40s, 40s}, 160s},
  };
  for (const auto& c : cases) {
    DeviceSession s("k", nullptr, StreamOptions{}, std::nullopt);
    // Pushed oldest first, so the newest gaps are at the back.
    for (auto g : c.gaps) s.return_gaps.lock_anyway()->push_back(g);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(keep_warm_window(s)), c.window) << c.gaps.size();
  }
}

// Builds a header by offset: a zero byte, the name in bytes 1 to 64, codec at 65, magic at 69, a
// big-endian version at 73, the audio flag at 76, then five 32-bit values from 77. The array
// starts zeroed, which also ends a short name.
std::array<std::uint8_t, SHARED_HEADER_SIZE> header(const char* codec, const char* magic, unsigned version,
                                                    bool audio) {
  std::array<std::uint8_t, SHARED_HEADER_SIZE> h{};
  std::memcpy(h.data() + 1, "SimPhone", 8);
  // Copies four bytes by count, since the AV1 id starts with a 0 byte that would end a string
  // copy.
  std::memcpy(h.data() + 65, codec, 4);
  std::memcpy(h.data() + 69, magic, 4);
  h[73] = static_cast<std::uint8_t>(version >> 8);
  h[74] = static_cast<std::uint8_t>(version);
  h[76] = audio ? 1 : 0;
  const std::uint32_t values[5] = {1280, 60, 8000000, 720, 1280};
  for (int i = 0; i < 5; ++i) {
    // Most significant byte first: 1280 is 0x500, so bytes 77 to 80 become 00 00 05 00.
    for (int b = 0; b < 4; ++b) h[77 + 4 * i + b] = static_cast<std::uint8_t>(values[i] >> (24 - 8 * b));
  }
  return h;
}

// Flattens either outcome to one string, so a check compares a single value. The audio argument is
// what the caller wants, whereas the header's flag is what the server offers.
std::string parsed(const std::array<std::uint8_t, SHARED_HEADER_SIZE>& h, bool audio) {
  auto r = parse_shared_header(*reinterpret_cast<const std::uint8_t(*)[SHARED_HEADER_SIZE]>(h.data()), audio);
  if (!r) return r.error();
  return r->device_name + " " + std::to_string(r->max_size) + " " + std::to_string(r->max_fps) + " " +
         std::to_string(r->bit_rate) + " " + std::to_string(r->width) + "x" + std::to_string(r->height) +
         (r->audio ? " audio" : "");
}

TEST(SessionParts, SharedHeaderChecks) {
  EXPECT_EQ(parsed(header("h264", "Y41S", 1, true), true), "SimPhone 1280 60 8000000 720x1280 audio");
  EXPECT_EQ(parsed(header("h264", "Y41S", 2, true), false), "shared server 握手版本不兼容");
  // A wrong magic is reported like a wrong version, and so is a non-zero first byte further down.
  EXPECT_EQ(parsed(header("h264", "Y41T", 1, true), false), "shared server 握手版本不兼容");
  EXPECT_EQ(parsed(header("h265", "Y41S", 1, true), false), "shared server 当前编码不是 H.264");
  EXPECT_EQ(parsed(header("\0av1", "Y41S", 1, true), false), "shared server 当前编码不是 H.264");
  // An unknown codec id gets its own message, apart from the known codecs that are merely not
  // H.264.
  EXPECT_EQ(parsed(header("vp09", "Y41S", 1, true), false), "shared server 视频 codec 不可用");
  // Audio that is offered but not wanted passes; wanted but not offered fails.
  EXPECT_EQ(parsed(header("h264", "Y41S", 1, false), true), "shared server 未启用音频能力");
  auto first = header("h264", "Y41S", 1, false);
  first[0] = 1;
  EXPECT_EQ(parsed(first, false), "shared server 握手版本不兼容");
  auto full = header("h264", "Y41S", 1, false);
  std::memset(full.data() + 1, 'x', 64);  // a name of exactly 64 bytes without a 0 byte is taken whole
  const std::string name(64, 'x');
  EXPECT_EQ(parsed(full, false).substr(0, 64), name);
}

TEST(SessionParts, SharedForwardListingAndQuoting) {
  const std::string listing =
      "127.0.0.2:30000 tcp:4001 localabstract:scrcpy_00004010\r\n"
      "127.0.0.2:30000 tcp:4002 localabstract:scrcpy_00004010_ctrl extra\n"
      "127.0.0.3:30000 tcp:4003 localabstract:scrcpy_00004010_audio\n"
      "127.0.0.2:30000 tcp:+4004 localabstract:scrcpy_00004010_audio\n";
  EXPECT_EQ(find_shared_forward(listing, "127.0.0.2:30000", "localabstract:scrcpy_00004010"), 4001);
  // The only line with this name has a fourth field, so it is skipped rather than half read.
  EXPECT_EQ(find_shared_forward(listing, "127.0.0.2:30000", "localabstract:scrcpy_00004010_ctrl"), std::nullopt);
  // The first audio line belongs to another serial and is passed over; the port of the second is
  // read despite its plus sign.
  EXPECT_EQ(find_shared_forward(listing, "127.0.0.2:30000", "localabstract:scrcpy_00004010_audio"), 4004);
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again.
  EXPECT_EQ(shell_quote("/data/local/tmp/it's.jar"), "'/data/local/tmp/it'\\''s.jar'");
  // The options passed in ask for no audio, yet the shared server's list still turns it on.
  const auto opts = shared_server_options(StreamOptions{1280, 60, 8000000, 128000, false});
  EXPECT_EQ(opts.front(), "scid=00004010");
  EXPECT_EQ(opts.back(), "shared_idle_timeout=30000");
  EXPECT_NE(std::find(opts.begin(), opts.end(), "audio=true"), opts.end());
  EXPECT_NE(std::find(opts.begin(), opts.end(), "tunnel_forward=true"), opts.end());
}

TEST(SessionParts, PacketHeadersAndCodecIds) {
  // The top bit of byte 0 marks a session packet and the low bit of byte 3 a resize. Width and
  // height follow big-endian: 0x02d0 is 720, 0x0500 is 1280.
  const std::uint8_t session[12] = {0x80, 0, 0, 1, 0, 0, 2, 0xd0, 0, 0, 5, 0};
  auto h = parse_packet_header(session);
  EXPECT_TRUE(h.session);
  EXPECT_TRUE(h.resized);
  EXPECT_EQ(h.width, 720u);
  EXPECT_EQ(h.height, 1280u);
  // Bit 0x40 marks a configuration packet; the length is in the last four bytes, 0x01000000.
  const std::uint8_t config[12] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
  h = parse_packet_header(config);
  EXPECT_FALSE(h.session);
  EXPECT_TRUE(h.config);
  EXPECT_EQ(h.length, 16777216u);  // the largest accepted payload
  const std::uint8_t h264[4] = {'h', '2', '6', '4'}, av1[4] = {0, 'a', 'v', '1'}, one[4] = {0, 0, 0, 1};
  EXPECT_EQ(codec_from_id(h264), VideoCodec::H264);
  EXPECT_EQ(codec_from_id(av1), VideoCodec::AV1);
  EXPECT_EQ(codec_from_id(one), std::nullopt);
}

TEST(SessionParts, FirstModeAndFallback) {
  StreamOptions quiet, loud;
  loud.audio = true;
  DeviceSession direct("10.0.0.2:5555", nullptr, quiet, DirectRequest{27183, 27184});
  EXPECT_EQ(choose_first_mode(direct, quiet).text(), "Direct { video: 27183, control: 27184 }");
  // Asking for audio rules out direct mode even though both ports are given.
  EXPECT_EQ(choose_first_mode(direct, loud).text(), "Reverse");
  direct.direct_failed.store(true);
  *direct.last_tunnel.lock_anyway() = TunnelMode{TunnelMode::Kind::FORWARD, 0, 0};
  // Once direct mode has failed, the remembered tunnel is used instead.
  EXPECT_EQ(choose_first_mode(direct, quiet).text(), "Forward");
  // A control port of 0 makes the direct request unusable, and with no remembered tunnel the
  // choice is reverse.
  DeviceSession half("10.0.0.2:5555", nullptr, quiet, DirectRequest{27183, 0});
  EXPECT_EQ(choose_first_mode(half, quiet).text(), "Reverse");
  // Forward and reverse fall back to each other, and direct falls back to forward.
  EXPECT_EQ(fallback_mode(TunnelMode{TunnelMode::Kind::FORWARD, 0, 0}).text(), "Reverse");
  EXPECT_EQ(fallback_mode(TunnelMode{TunnelMode::Kind::REVERSE, 0, 0}).text(), "Forward");
  EXPECT_EQ(fallback_mode(TunnelMode{TunnelMode::Kind::DIRECT, 1, 2}).text(), "Forward");
}

}  // namespace
}  // namespace vornale
