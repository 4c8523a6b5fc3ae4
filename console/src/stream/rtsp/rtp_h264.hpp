#pragma once
// From an RTSP connection's byte stream to H.264 access units: interleaved framing ('$', channel, 16-bit
// length), RTP packets of the video channel (single NAL units, STAP-A, FU-A) and the frame_num repair of
// constrained Baseline streams that drop frames. Pure: bytes in, Annex-B access units out.
#include "stream/rtsp/h264_sps.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vornale {

using AccessUnit = std::vector<std::uint8_t>;

inline constexpr std::size_t MAX_REASSEMBLED_NAL = 16u << 20;
inline constexpr std::uint32_t MAX_PACKETS_PER_UNIT = 2000;

// Takes every complete interleaved frame from the front of `buffer` and hands (channel, payload) to `on_frame`;
// bytes that cannot start a frame are skipped up to the next '$'. What is left waits for more data.
void take_interleaved_frames(std::vector<std::uint8_t>& buffer,
                             const std::function<void(std::uint8_t, std::span<const std::uint8_t>)>& on_frame);

// RTP header (RFC 3550):
//  0: V(2) P(1) X(1) CC(4) | 1: M(1) PT(7) | 2-3: sequence | 4-7: timestamp | 8-11: SSRC | CSRCs | extension
class H264Depacketizer {
 public:
  // One RTP packet of the video channel; access units it finished are appended to `out` in order.
  void push(std::span<const std::uint8_t> packet, std::vector<AccessUnit>& out);

 private:
  void finish(std::vector<AccessUnit>& out);
  void append_nal(std::span<const std::uint8_t> nal);

  AccessUnit unit_;
  std::uint32_t packets_in_unit_ = 0;
  std::vector<std::uint8_t> fragment_;
  bool in_fragment_ = false;
  std::optional<std::uint32_t> last_timestamp_;
};

// Keeps the slice frame_num of Baseline streams that allow gaps (one reference frame) free of gaps, so
// decoders that refuse gaps keep playing when the box drops frames. Also learns the SPS facts it needs.
class FrameNumRenumberer {
 public:
  void process(AccessUnit& unit);
  const std::optional<SpsFacts>& facts() const { return facts_; }

 private:
  void learn_sps(const AccessUnit& unit);

  std::optional<SpsFacts> facts_;
  std::uint32_t expected_frame_num_ = 1;
  bool seen_idr_ = false;
  bool renumbering_ = false;
};

// Overwrites `bits` bits at bit offset `bit_pos` (most significant bit first) with `value`.
void write_frame_num(std::span<std::uint8_t> bytes, std::size_t bit_pos, unsigned bits, std::uint32_t value);

}  // namespace vornale
