// Interleaved framing, RTP to access units (single, STAP-A, FU-A, markers, malformed packets) and frame_num repair.
#include "stream/rtsp/h264_bits.hpp"
#include "stream/rtsp/rtp_h264.hpp"

#include "h264_test_streams.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornale {
namespace {

using namespace testing;

// Follows video bytes from the TCP stream to repaired access units, one stage at a time. First the
// '$' frames (channel, 16-bit big-endian length, payload) are cut out of a mixed buffer; then RTP
// packets are joined into Annex-B units; last, gaps in frame_num are closed. The depacketizer and
// the renumberer keep state between calls, so the order of packets within a test matters, and
// several tests reuse one object to show that bad input leaves nothing behind.
Bytes interleaved(std::uint8_t channel, const Bytes& payload) {
  Bytes f{'$', channel, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Interleaved, FramesGarbageAndPartialData) {
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 90\r\n\r\n";
  // Frames are mixed with an RTSP answer and stray bytes, which must be skipped without losing the
  // frame behind them. The tail is a header cut off before its last length byte.
  Bytes buf = cat({interleaved(0, {1, 2}), Bytes(answer.begin(), answer.end()), interleaved(3, {9}),
                   Bytes{'x', 'y'}, interleaved(1, {7, 7, 7}), Bytes{'$', 0, 0}});
  std::vector<std::pair<int, Bytes>> got;
  take_interleaved_frames(buf, [&](std::uint8_t ch, std::span<const std::uint8_t> p) {
    got.emplace_back(ch, Bytes(p.begin(), p.end()));
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<int, Bytes>{0, {1, 2}}));
  EXPECT_EQ(got[1], (std::pair<int, Bytes>{3, {9}}));
  EXPECT_EQ(got[2], (std::pair<int, Bytes>{1, {7, 7, 7}}));
  EXPECT_EQ(buf, (Bytes{'$', 0, 0}));  // waits for more
  // The added 2 completes the length and 5 is the first payload byte, so the frame is still one
  // byte short and the callback must not run.
  buf.insert(buf.end(), {2, 5});
  take_interleaved_frames(buf, [&](std::uint8_t, std::span<const std::uint8_t>) { FAIL(); });
  EXPECT_EQ(buf.size(), 5u);  // the frame wants 2 payload bytes, 1 is here
  buf.push_back(6);
  got.clear();
  take_interleaved_frames(buf, [&](std::uint8_t ch, std::span<const std::uint8_t> p) {
    got.emplace_back(ch, Bytes(p.begin(), p.end()));
  });
  EXPECT_EQ(got, (std::vector<std::pair<int, Bytes>>{{0, {5, 6}}}));
  EXPECT_TRUE(buf.empty());
  // Bytes without a '$' cannot start a frame, so they are thrown away and do not pile up in the
  // buffer.
  Bytes junk{'a', 'b', 'c'};
  take_interleaved_frames(junk, [](std::uint8_t, std::span<const std::uint8_t>) {});
  EXPECT_TRUE(junk.empty());
}

// Returns just the units these packets finished; an unfinished one stays in d and may come out of
// a later call.
std::vector<AccessUnit> feed(H264Depacketizer& d, std::initializer_list<Bytes> packets) {
  std::vector<AccessUnit> out;
  for (const auto& p : packets) d.push(p, out);
  return out;
}

// Builds an FU-A payload: the first byte keeps the top three bits of the NAL header with type 28,
// the second holds the start and end flags and the real type. A starting 0x65 becomes 0x7C 0x85,
// from which the receiver rebuilds 0x65, so body must not contain the header.
Bytes fu(std::uint8_t nal_header, bool start, bool end, const Bytes& body) {
  Bytes p{static_cast<std::uint8_t>((nal_header & 0xE0) | 28),
          static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_header & 0x1F))};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(Depacketizer, PayloadKinds) {
  const Bytes sps{0x67, 1, 2, 3}, pps{0x68, 4}, idr{0x65, 5, 6, 7, 8, 9};
  H264Depacketizer d;
  // STAP-A with SPS and PPS, then an FU-A IDR with the marker on its end.
  Bytes stap{0x78, 0, 4, 0x67, 1, 2, 3, 0, 2, 0x68, 4};
  auto out = feed(d, {rtp_packet(10, false, stap), rtp_packet(10, false, fu(0x65, true, false, {5, 6})),
                      rtp_packet(10, false, fu(0x65, false, false, {7})),
                      rtp_packet(10, true, fu(0x65, false, true, {8, 9}))});
  // All four packets share timestamp 10 and only the last has the marker, so they make one unit.
  // The pieces {5, 6}, {7} and {8, 9} become a single NAL behind one start code.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], annexb({sps, pps, idr}));

  struct Case {
    const char* name;
    Bytes payload;
  } ignored[] = {
      {"single byte NAL", {0x41}},
      {"reserved type 0", {0x00, 1, 2}},
      {"STAP-B 25", {0x19, 0, 1, 0x41}},
      {"MTAP 26", {0x1A, 1, 2}},
      {"MTAP 27", {0x1B, 1, 2}},
      {"FU-B 29", {0x1D, 0xC1, 1}},
      {"reserved 30", {0x1E, 1}},
      {"reserved 31", {0x1F, 1}},
      {"STAP-A too short", {0x78, 0}},
      {"STAP-A zero size", {0x78, 0, 0, 0x41}},
      {"STAP-A size beyond payload", {0x78, 0, 9, 0x41, 1}},
      {"FU-A of one byte", {0x7C}},
      {"FU-A without start", fu(0x41, false, true, {1, 2})},
  };
  // Each case gets its own timestamp and a marker. Anything kept from a bad payload would then
  // come out at once or with the next case, and fail the check.
  std::uint32_t ts = 100;
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(feed(d, {rtp_packet(ts++, true, c.payload)}).empty());
  }
  // A STAP-A whose second entry is truncated keeps the first.
  out = feed(d, {rtp_packet(ts++, true, Bytes{0x78, 0, 2, 0x41, 1, 0, 7, 0x41})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], annexb({Bytes{0x41, 1}}));
}

TEST(Depacketizer, MalformedPacketsAreDropped) {
  const Bytes nal{0x41, 9, 9};
  Bytes v1 = rtp_packet(1, true, nal);
  // The top two bits hold the RTP version, which must be 2; 0x40 says 1.
  v1[0] = 0x40;
  Bytes csrc = rtp_packet(1, true, nal);
  csrc[0] = 0x8F;  // 15 CSRCs, more than the packet holds
  Bytes ext_short = rtp_packet(1, true, {});
  // Sets the extension bit although no extension header follows.
  ext_short[0] = 0x90;
  Bytes pad_all = rtp_packet(1, true, Bytes{0x41, 9, 4});
  pad_all[0] = 0xA0;  // padding count 4 swallows the whole payload
  H264Depacketizer d;
  // The first packet is shorter than the 12-byte RTP header, and the last has a header but no
  // payload.
  for (const Bytes& p : {Bytes{0x80, 0x80}, v1, csrc, ext_short, pad_all, rtp_packet(1, true, {})}) {
    EXPECT_TRUE(feed(d, {p}).empty());
  }
  // Extension and padding well formed: the payload between them is used.
  Bytes ext = rtp_packet(2, true, {});
  // 0xB0 is version 2 with both the padding bit (0x20) and the extension bit (0x10).
  ext[0] = 0xB0;
  ext.insert(ext.end(), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4});  // one extension word
  ext.insert(ext.end(), nal.begin(), nal.end());
  // The last byte is the padding count and includes itself, so 3 removes exactly these bytes and
  // leaves nal.
  ext.insert(ext.end(), {0, 0, 3});  // 3 bytes of padding
  const auto out = feed(d, {ext});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], annexb({nal}));
}

TEST(Depacketizer, MarkersTimestampsAndLimits) {
  const Bytes a{0x41, 1}, b{0x41, 2}, c{0x41, 3};
  H264Depacketizer d;
  // A lost marker: the unit goes out when the next timestamp starts, then the one-packet unit with its marker.
  auto out = feed(d, {rtp_packet(1, false, a), rtp_packet(1, false, b), rtp_packet(2, true, c)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], annexb({a, b}));
  EXPECT_EQ(out[1], annexb({c}));
  // An FU-A that loses its end is dropped at the next timestamp.
  out = feed(d, {rtp_packet(3, false, fu(0x65, true, false, {1, 2})), rtp_packet(4, true, a)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], annexb({a}));
  // 2001 unmarked packets of one timestamp finish the unit.
  std::vector<AccessUnit> many;
  for (int i = 0; i < 2001; ++i) d.push(rtp_packet(5, false, a), many);
  ASSERT_EQ(many.size(), 1u);
  // Each packet adds a 4-byte start code and 2 bytes of NAL, so the size shows that the 2001st
  // packet is still part of the unit.
  EXPECT_EQ(many[0].size(), 2001u * 6);
  // An endless FU-A stops growing at 16 MiB: the fragment is dropped, later units still come out.
  const Bytes big(60000, 0xAB);
  std::vector<AccessUnit> none;
  // Fragments of 60000 bytes pass 16 MiB (16777216) at the 280th, well before the loop ends. The
  // closing fragment has both end flag and marker, yet must not bring out a cut-off unit.
  d.push(rtp_packet(6, false, fu(0x41, true, false, big)), none);
  for (int i = 0; i < 300; ++i) d.push(rtp_packet(6, false, fu(0x41, false, false, big)), none);
  d.push(rtp_packet(6, true, fu(0x41, false, true, big)), none);
  EXPECT_TRUE(none.empty());
  out = feed(d, {rtp_packet(7, true, a)});
  ASSERT_EQ(out.size(), 1u);
}

// Reads frame_num from the first slice, or gives 999, which no 4-bit field can hold, when there is
// none. log2 must equal the width the slice was written with.
std::uint32_t frame_num_of(const AccessUnit& unit, unsigned log2 = 4) {
  for (const auto& u : annexb_units(unit)) {
    const std::uint8_t type = unit[u.header] & 0x1F;
    if (type != 1 && type != 5) continue;
    const auto rbsp = strip_emulation_prevention(std::span(unit).subspan(u.header + 1, u.end - u.header - 1));
    BitCursor c(rbsp);
    // Three Exp-Golomb fields come before frame_num: first macroblock, slice type and picture
    // parameter set id.
    c.read_ue(), c.read_ue(), c.read_ue();
    return *c.read_bits(log2);
  }
  return 999;
}

// Only the first unit has an SPS and an IDR slice; the rest are plain slices, so the renumberer
// must remember what that SPS allowed. process edits the unit in place, and the number is read
// back from the changed bytes.
std::vector<std::uint32_t> renumbered(const SpsShape& shape, std::initializer_list<std::uint32_t> nums) {
  FrameNumRenumberer r;
  std::vector<std::uint32_t> out;
  bool first = true;
  for (const auto n : nums) {
    AccessUnit unit = first ? annexb({make_sps(shape), make_slice(true, n)}) : annexb({make_slice(false, n)});
    r.process(unit);
    out.push_back(frame_num_of(unit));
    first = false;
  }
  return out;
}

TEST(FrameNum, GapsAreClosedOnlyForConstrainedBaseline) {
  EXPECT_EQ(renumbered(SpsShape{}, {0, 1, 2, 4, 5}), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(renumbered(SpsShape{}, {0, 1, 3, 4, 5, 6}), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(renumbered(SpsShape{}, {0, 15, 1}), (std::vector<std::uint32_t>{0, 1, 2}));  // wraps at 16
  // This shape and the two after it each change one field of the shape repaired above. Any one of
  // them is enough to leave the gap between 2 and 4 alone.
  SpsShape main_profile;
  main_profile.profile = 77;
  EXPECT_EQ(renumbered(main_profile, {0, 1, 2, 4, 5}), (std::vector<std::uint32_t>{0, 1, 2, 4, 5}));
  SpsShape two_refs;
  two_refs.max_refs = 2;
  EXPECT_EQ(renumbered(two_refs, {0, 1, 2, 4, 5}), (std::vector<std::uint32_t>{0, 1, 2, 4, 5}));
  SpsShape no_gaps;
  no_gaps.gaps = false;
  EXPECT_EQ(renumbered(no_gaps, {0, 1, 2, 4, 5}), (std::vector<std::uint32_t>{0, 1, 2, 4, 5}));

  // Renumbering goes on until the next IDR.
  FrameNumRenumberer r;
  AccessUnit u = annexb({make_sps(SpsShape{}), make_slice(true, 0)});
  r.process(u);
  // The step from 1 to 3 creates a shift of one, which still applies to 4.
  for (const auto& [in, want] : {std::pair{1u, 1u}, {3u, 2u}, {4u, 3u}}) {
    u = annexb({make_slice(false, in)});
    r.process(u);
    EXPECT_EQ(frame_num_of(u), want);
  }
  u = annexb({make_slice(true, 0)});
  r.process(u);
  u = annexb({make_slice(false, 1)});
  r.process(u);
  // With the old shift still in force this would read 0, so the IDR must have cleared it.
  EXPECT_EQ(frame_num_of(u), 1u);
  u = annexb({make_slice(false, 2)});
  r.process(u);
  EXPECT_EQ(frame_num_of(u), 2u);
}

}  // namespace
}  // namespace vornale
