// Sequence parameter sets and codec configurations (Annex B or avcC) from a stream's config packet.
#include "stream/rtsp/h264_bits.hpp"
#include "stream/rtsp/h264_sps.hpp"

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto rbsp = strip_emulation_prevention(bytes);
  (void)parse_sps_facts(rbsp);
  (void)parse_sps_size(rbsp);
  (void)codec_config_size(bytes);
  for (const AnnexbUnit& u : annexb_units(bytes)) {
    if (u.header > u.end || u.end > size) __builtin_trap();
  }
  return 0;
}
