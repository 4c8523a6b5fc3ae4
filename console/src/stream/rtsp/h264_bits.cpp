/*
 * Reads single bits and Exp-Golomb numbers from a byte span and locates NAL units between start
 * codes. The cursor only moves forward, and its reads return nothing when the input runs out, so
 * callers can stop at the first empty result. Units are reported as offsets into the caller's
 * buffer, with no bytes copied.
 */
#include "stream/rtsp/h264_bits.hpp"

namespace vornale {

std::optional<std::uint32_t> BitCursor::read_bits(unsigned n) {
  // The check comes before any bit is consumed, so a refused read leaves the position where it
  // was.
  if (n > 32 || pos_ + n > bytes_.size() * 8) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
  return static_cast<std::uint32_t>(v);
}

// Counts zeros up to the first 1, then reads that many more bits. 00101 has two zeros and the rest
// 01, giving 4 - 1 + 1 = 4.
std::optional<std::uint32_t> BitCursor::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bits(1);
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    if (++zeros > 31) return std::nullopt;
  }
  const auto rest = read_bits(zeros);
  if (!rest) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<std::int64_t> BitCursor::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  const std::int64_t v = *k;
  // Odd codes are positive and even ones zero or negative: 3 gives 2 and 4 gives -2.
  return (v % 2 == 1) ? (v + 1) / 2 : -(v / 2);
}

std::vector<std::uint8_t> strip_emulation_prevention(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  int zeros = 0;
  for (const std::uint8_t b : bytes) {
    if (zeros >= 2 && b == 0x03) {
      // The dropped byte breaks the run, so two new zeros are needed before another 03 is removed.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::vector<AnnexbUnit> annexb_units(std::span<const std::uint8_t> buf) {
  std::vector<AnnexbUnit> units;
  const std::size_t n = buf.size();
  for (std::size_t i = 0; i + 3 <= n;) {
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
      const std::size_t header = i + 3;
      if (!units.empty()) {
        // A 4-byte start code's leading zero belongs to the start code, not to the previous unit.
        units.back().end = (i > 0 && buf[i - 1] == 0 && i - 1 >= units.back().header) ? i - 1 : i;
        if (units.back().end < units.back().header) units.back().end = units.back().header;
      }
      // A start code at the very end adds no unit, so header is a valid index for every unit
      // returned.
      if (header < n) units.push_back(AnnexbUnit{header, n});
      i = header;
    } else {
      ++i;
    }
  }
  return units;
}

// Masking with 0x1D ignores bit 1, the only bit in which types 5 (IDR slice) and 7 (SPS) differ.
bool has_keyframe(std::span<const std::uint8_t> buffer) {
  for (const auto& u : annexb_units(buffer))
    if ((buffer[u.header] & 0x1D) == 5) return true;
  return false;
}

}  // namespace vornale
