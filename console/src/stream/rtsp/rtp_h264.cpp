/*
 * Turns an interleaved RTSP byte stream into H.264 access units and can renumber their frames.
 * Framed packets are cut from the receive buffer and passed to a callback; the depacketizer takes
 * RTP packets, rebuilds NAL units and emits Annex-B units on a marker, a timestamp change or a
 * packet limit. The renumberer edits finished units in place. Depacketizer and renumberer keep
 * state between calls, so both need their input in stream order.
 */
#include "stream/rtsp/rtp_h264.hpp"

#include "stream/rtsp/h264_bits.hpp"

#include <algorithm>

namespace vornale {

namespace {

constexpr std::uint8_t START_CODE[4] = {0, 0, 0, 1};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Each frame is '$', a channel byte, a 16-bit big-endian length and the payload. An incomplete
// frame stays at the front of buf for the next call, after more bytes have been appended.
void take_interleaved_frames(std::vector<std::uint8_t>& buf,
                             const std::function<void(std::uint8_t, std::span<const std::uint8_t>)>& on_frame) {
  std::size_t off = 0;
  const std::size_t n = buf.size();
  while (off < n) {
    if (buf[off] == '$') {
      if (n - off < 4) break;
      const std::size_t len = be16(&buf[off + 2]);
      if (n - off < 4 + len) break;
      // The span points into buf, so it is valid only during the callback, which must not resize
      // buf.
      on_frame(buf[off + 1], std::span<const std::uint8_t>(buf.data() + off + 4, len));
      off += 4 + len;
      continue;
    }
    // Resynchronise: text answers and garbage between frames are dropped up to the next '$'.
    const auto next = std::find(buf.begin() + static_cast<std::ptrdiff_t>(off), buf.end(), '$');
    off = static_cast<std::size_t>(next - buf.begin());
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
}

void H264Depacketizer::append_nal(std::span<const std::uint8_t> nal) {
  unit_.insert(unit_.end(), START_CODE, START_CODE + 4);
  unit_.insert(unit_.end(), nal.begin(), nal.end());
}

void H264Depacketizer::finish(std::vector<AccessUnit>& out) {
  // Reset even when no unit is emitted, so packets that yielded no NAL do not count towards the
  // next unit.
  packets_in_unit_ = 0;
  if (unit_.empty()) return;
  out.push_back(std::move(unit_));
  unit_.clear();
}

void H264Depacketizer::push(std::span<const std::uint8_t> pkt, std::vector<AccessUnit>& out) {
  if (pkt.size() < 12 || (pkt[0] >> 6) != 2) return;
  // The low four bits count the 4-byte CSRC entries after the fixed 12-byte header.
  std::size_t header = 12 + 4 * static_cast<std::size_t>(pkt[0] & 0x0F);
  if (pkt[0] & 0x10) {
    if (header + 4 > pkt.size()) return;
    // The extension has its own 4-byte header, whose second half gives the length in 32-bit words:
    // a length of 2 adds 12 bytes in all.
    header += 4 + 4 * static_cast<std::size_t>(be16(&pkt[header + 2]));
  }
  if (header > pkt.size()) return;
  std::size_t end = pkt.size();
  if ((pkt[0] & 0x20) && header + 1 < pkt.size()) {
    const std::size_t pad = pkt.back();
    // The last byte counts the padding, itself included. A count larger than the payload leaves it
    // empty, and the packet is dropped below.
    if (pad != 0 && pad <= pkt.size()) end = pad > end - header ? header : end - pad;
  }
  if (end <= header) return;
  const auto payload = pkt.subspan(header, end - header);

  const bool marker = (pkt[1] & 0x80) != 0;
  const std::uint32_t ts = (std::uint32_t{pkt[4]} << 24) | (std::uint32_t{pkt[5]} << 16) |
                           (std::uint32_t{pkt[6]} << 8) | std::uint32_t{pkt[7]};
  // A new timestamp starts a new picture, so the previous unit is closed even if its marker packet
  // was lost, and a half-built fragment is discarded.
  if (last_timestamp_ && *last_timestamp_ != ts) {
    finish(out);
    fragment_.clear();
    in_fragment_ = false;
  }
  last_timestamp_ = ts;
  ++packets_in_unit_;

  const std::uint8_t type = payload[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (payload.size() > 1) append_nal(payload);
  } else if (type == 24) {
    // Aggregated NAL units follow the type byte, each behind a 16-bit size; a zero or overlong
    // size stops the walk but keeps the units already taken.
    std::size_t at = 1;
    while (payload.size() >= 3 && at + 2 <= payload.size()) {
      const std::size_t size = be16(&payload[at]);
      if (size == 0 || at + 2 + size > payload.size()) break;
      append_nal(payload.subspan(at + 2, size));
      at += 2 + size;
    }
  } else if (type == 28) {
    if (payload.size() < 2) return;  // nothing to reassemble, and no unit ends here
    const std::uint8_t fu = payload[1];
    const auto body = payload.subspan(2);
    if (fu & 0x80) {
      fragment_.clear();
      // Rebuilds the original NAL header from the top three bits of the indicator and the type in
      // the fragment header: 0x7C and 0x85 give 0x65, an IDR slice.
      fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | (fu & 0x1F)));
      fragment_.insert(fragment_.end(), body.begin(), body.end());
      in_fragment_ = true;
    } else if (in_fragment_) {
      if (fragment_.size() + body.size() > MAX_REASSEMBLED_NAL) {
        // A fragment that never ends must not hold memory without bound: drop it, keep reading.
        fragment_.clear();
        fragment_.shrink_to_fit();
        in_fragment_ = false;
      } else {
        fragment_.insert(fragment_.end(), body.begin(), body.end());
      }
    }
    // Without a start fragment in_fragment_ is false, so the tail of a NAL whose beginning was
    // lost is never emitted.
    if ((fu & 0x40) && in_fragment_) {
      append_nal(fragment_);
      fragment_.clear();
      in_fragment_ = false;
    }
  }

  if (marker && !unit_.empty()) {
    finish(out);
  } else if (packets_in_unit_ > MAX_PACKETS_PER_UNIT) {
    finish(out);
  }
}

// Writes the highest bit first, matching BitCursor, and leaves the surrounding bits alone: value 5
// in 4 bits at position 3 sets bits 3 to 6 to 0101.
void write_frame_num(std::span<std::uint8_t> bytes, std::size_t bit_pos, unsigned bits, std::uint32_t value) {
  for (unsigned i = 0; i < bits; ++i) {
    const std::size_t p = bit_pos + i;
    if (p / 8 >= bytes.size()) return;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (p % 8));
    if ((value >> (bits - 1 - i)) & 1u)
      bytes[p / 8] |= mask;
    else
      bytes[p / 8] &= static_cast<std::uint8_t>(~mask);
  }
}

void FrameNumRenumberer::learn_sps(const AccessUnit& unit) {
  for (const auto& u : annexb_units(unit)) {
    if ((unit[u.header] & 0x1F) != 7) continue;
    const auto rbsp =
        strip_emulation_prevention(std::span<const std::uint8_t>(unit).subspan(u.header + 1, u.end - u.header - 1));
    // A failed parse leaves facts_ empty, so process tries again on a later unit.
    if (rbsp.size() >= 4) facts_ = parse_sps_facts(rbsp);
    return;  // only the first SPS of a unit is tried
  }
}

void FrameNumRenumberer::process(AccessUnit& unit) {
  if (!facts_ && unit.size() >= 4) learn_sps(unit);
  for (const auto& u : annexb_units(unit)) {
    const std::uint8_t type = unit[u.header] & 0x1F;
    if (type < 1 || type > 5) continue;
    if (type == 5) {
      seen_idr_ = true;
      renumbering_ = false;
      // The IDR picture itself has frame_num 0, so the next reference frame should carry 1.
      expected_frame_num_ = 1;
      return;
    }
    if (type != 1 || !seen_idr_ || !facts_) return;
    const SpsFacts& f = *facts_;
    // Renumbering is limited to Baseline streams (profile 66) that permit gaps and use at most one
    // reference frame.
    if (f.profile_idc != 66 || !f.gaps_in_frame_num_allowed || f.max_num_ref_frames > 1 ||
        f.log2_max_frame_num < 4 || f.log2_max_frame_num > 16)
      return;
    const std::size_t from = u.header + 1;
    const std::size_t window_end = std::min(u.end, from + 12);
    // The slice header is rewritten in place, so an emulation-prevention byte in it would shift the bits.
    for (std::size_t i = from + 2; i < window_end; ++i)
      if (unit[i] == 0x03 && unit[i - 1] == 0 && unit[i - 2] == 0) return;
    const auto slice = std::span<std::uint8_t>(unit).subspan(from, u.end - from);
    BitCursor c(slice);
    // First macroblock, slice type and parameter set id come before frame_num, so the cursor now
    // stands on the bits to rewrite.
    if (!c.read_ue() || !c.read_ue() || !c.read_ue()) return;
    const std::size_t pos = c.position();
    const auto frame_num = c.read_bits(f.log2_max_frame_num);
    if (!frame_num) return;
    const std::uint32_t mask = (std::uint32_t{1} << f.log2_max_frame_num) - 1;
    // Numbers pass untouched while they run without a gap; the mask wraps them, so with 4 bits 15
    // is followed by 0.
    if (!renumbering_ && *frame_num == expected_frame_num_) {
      expected_frame_num_ = (*frame_num + 1) & mask;
      return;
    }
    // From the first mismatch until the next IDR, slices get consecutive numbers: 1, 3, 4 after an
    // IDR become 1, 2, 3.
    renumbering_ = true;
    write_frame_num(slice, pos, f.log2_max_frame_num, expected_frame_num_);
    expected_frame_num_ = (expected_frame_num_ + 1) & mask;
    return;
  }
}

}  // namespace vornale
