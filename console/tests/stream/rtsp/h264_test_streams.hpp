#pragma once
// Hand-built H.264 units (SPS, slices) and RTP packets for the depacketizer and SPS tests.
#include "bit_writer.hpp"

#include <cstdint>
#include <vector>

namespace vornale::testing {

using Bytes = std::vector<std::uint8_t>;

// Inserts emulation-prevention bytes the way an encoder does.
inline Bytes escape_rbsp(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (const auto b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

struct SpsShape {
  std::uint8_t profile = 66;
  std::uint32_t width_mbs = 45, height_units = 80;  // 720 x 1280 before cropping
  std::uint32_t crop_right = 1, crop_bottom = 5;    // 718 x 1270 after
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t max_refs = 1;
  bool gaps = true;
};

// A whole SPS NAL unit (header byte 0x67 included).
inline Bytes make_sps(const SpsShape& s) {
  BitWriter w;
  w.bits(s.profile, 8).bits(0xC0, 8).bits(31, 8).ue(0);
  if (s.profile == 100) w.ue(1).ue(0).ue(0).bits(0, 1).bits(0, 1);  // 4:2:0, 8-bit, no scaling lists
  w.ue(s.log2_max_frame_num - 4).ue(2).ue(s.max_refs).bits(s.gaps ? 1 : 0, 1);
  w.ue(s.width_mbs - 1).ue(s.height_units - 1).bits(1, 1).bits(1, 1);
  const bool crop = s.crop_right || s.crop_bottom;
  w.bits(crop ? 1 : 0, 1);
  if (crop) w.ue(0).ue(s.crop_right).ue(0).ue(s.crop_bottom);
  w.bits(0, 1);  // no VUI
  Bytes nal{0x67};
  const Bytes body = escape_rbsp(w.finish());
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

// A slice NAL unit: IDR (type 5) or non-IDR (type 1) with the given frame_num.
inline Bytes make_slice(bool idr, std::uint32_t frame_num, unsigned log2_max_frame_num = 4) {
  BitWriter w;
  w.ue(0).ue(idr ? 7 : 5).ue(0).bits(frame_num, log2_max_frame_num);
  if (idr) w.ue(0);
  w.bits(0x2A5, 10);  // stands in for the rest of the slice
  Bytes nal{static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  const Bytes body = escape_rbsp(w.finish());
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

inline Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

inline Bytes rtp_packet(std::uint32_t ts, bool marker, const Bytes& payload, std::uint16_t seq = 0) {
  Bytes p{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96), static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
          static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0x12, 0x34, 0x56, 0x78};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace vornale::testing
