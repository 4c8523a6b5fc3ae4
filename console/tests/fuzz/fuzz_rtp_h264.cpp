// The RTSP read loop's bytes: interleaved frames, RTP with single NAL units, STAP-A and FU-A, access units
// and the frame_num repair, fed in socket-sized pieces.
#include "stream/rtsp/rtp_h264.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  H264Depacketizer depacketizer;
  FrameNumRenumberer renumber;
  std::vector<AccessUnit> units;
  std::vector<std::uint8_t> buffer;
  const auto on_frame = [&](std::uint8_t channel, std::span<const std::uint8_t> payload) {
    if (channel != 0) return;
    depacketizer.push(payload, units);
  };
  while (in.remaining_bytes() > 0) {
    const auto piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 65536));
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    take_interleaved_frames(buffer, on_frame);
    for (AccessUnit& unit : units) renumber.process(unit);
    units.clear();
  }
  return 0;
}
