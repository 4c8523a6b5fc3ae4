// Exp-Golomb reading, SPS facts and cropped sizes, Annex-B scanning.
#include "stream/rtsp/h264_bits.hpp"
#include "stream/rtsp/h264_sps.hpp"

#include "h264_test_streams.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

using namespace testing;

// Checks the bit reader, the Annex-B scanner and the SPS parsers against bytes whose results are
// worked out by hand. The reader and the escape stripper come first because SPS parsing rests on
// them: make_sps writes a NAL unit, its header byte and emulation bytes are taken off, and the
// remaining bits go to the parsers. Input that cannot be read must give an empty optional, not a
// number.
TEST(H264Bits, ExpGolombTable) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint32_t> ue;
    std::optional<std::int64_t> se;
  } cases[] = {
      {{0x80}, 0, 0},              // 1
      {{0x40}, 1, 1},              // 010
      {{0x60}, 2, -1},             // 011
      {{0x20}, 3, 2},              // 00100
      {{0x28}, 4, -2},             // 00101
      {{0x00}, std::nullopt, std::nullopt},  // ran out of bits
      {{}, std::nullopt, std::nullopt},
      {{0x00, 0x00, 0x00, 0x00, 0xFF}, std::nullopt, std::nullopt},  // 32 zeros
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFEu, std::nullopt},  // 31 zeros
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    BitCursor u(c.bytes);
    EXPECT_EQ(u.read_ue(), c.ue);
    if (c.se) {
      // u has already consumed the bits, so the signed read needs a fresh cursor. Odd codes become
      // positive and even ones negative: 3 gives 2, 4 gives -2.
      BitCursor s(c.bytes);
      EXPECT_EQ(s.read_se(), c.se);
    }
  }
}

TEST(H264Bits, EmulationPreventionAndKeyframes) {
  EXPECT_EQ(strip_emulation_prevention(Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3}), (Bytes{0, 0, 1, 0, 0, 0, 0}));
  // A 3 after a single zero is data and stays; the last 3 follows three zeros and goes.
  EXPECT_EQ(strip_emulation_prevention(Bytes{0, 3, 0, 0, 0, 3}), (Bytes{0, 3, 0, 0, 0}));
  // The low five bits are the type: 7 (SPS) and 5 (IDR) count as keyframes, 8 (PPS) does not.
  EXPECT_TRUE(has_keyframe(Bytes{0, 0, 1, 0x67, 1}));
  EXPECT_TRUE(has_keyframe(Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65}));
  EXPECT_FALSE(has_keyframe(Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x68}));
  EXPECT_FALSE(has_keyframe(Bytes{0x65}));
  const Bytes buf{0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 8};
  const auto units = annexb_units(buf);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].header, 4u);
  // end is exclusive: it stops at the 3-byte start code that fills 6 to 8.
  EXPECT_EQ(units[0].end, 6u);
  EXPECT_EQ(units[1].header, 9u);
  EXPECT_EQ(units[1].end, 11u);
}

// Sizes are macroblocks times 16, less 2 pixels per crop unit: 45 * 16 - 1 * 2 = 718, and 68 * 16
// - 4 * 2 = 1080.
TEST(H264Sps, CroppedSizesAndFacts) {
  struct Case {
    const char* name;
    SpsShape shape;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  } cases[] = {
      {"baseline cropped to 718x1270", SpsShape{}, std::pair<std::uint32_t, std::uint32_t>{718, 1270}},
      {"high profile 1920x1080", SpsShape{100, 120, 68, 0, 4, 4, 3, false},
       std::pair<std::uint32_t, std::uint32_t>{1920, 1080}},
      {"crop larger than the picture", SpsShape{66, 1, 1, 100, 0, 4, 1, true}, std::nullopt},
      {"wider than 16384", SpsShape{66, 1100, 10, 0, 0, 4, 1, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes nal = make_sps(c.shape);
    const Bytes rbsp = strip_emulation_prevention(std::span(nal).subspan(1));
    EXPECT_EQ(parse_sps_size(rbsp), c.size);
    // The facts must parse even in the rows whose size is refused.
    const auto facts = parse_sps_facts(rbsp);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->profile_idc, c.shape.profile);
    EXPECT_EQ(facts->log2_max_frame_num, c.shape.log2_max_frame_num);
    EXPECT_EQ(facts->max_num_ref_frames, c.shape.max_refs);
    EXPECT_EQ(facts->gaps_in_frame_num_allowed, c.shape.gaps);
    // Every truncation fails cleanly.
    for (std::size_t n = 0; n < 3; ++n) EXPECT_FALSE(parse_sps_size(std::span(rbsp).first(n)));
  }
  const Bytes config = annexb({make_sps(SpsShape{}), Bytes{0x68, 0xCE, 0x38, 0x80}});
  EXPECT_EQ(codec_config_size(config), (std::pair<std::uint32_t, std::uint32_t>{718, 1270}));
  EXPECT_FALSE(codec_config_size(annexb({Bytes{0x68, 0xCE, 0x38, 0x80}})));
  EXPECT_FALSE(codec_config_size(Bytes{0, 0, 1, 0x67}));
}

}  // namespace
}  // namespace vornale
