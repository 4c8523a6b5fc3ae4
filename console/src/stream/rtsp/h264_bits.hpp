#pragma once
// Bit-level reading of H.264 syntax (Exp-Golomb codes, most significant bit first) and Annex-B scanning.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornale {

class BitCursor {
 public:
  explicit BitCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> read_bits(unsigned n);  // n <= 32
  std::optional<std::uint32_t> read_ue();              // at most 31 leading zeros
  std::optional<std::int64_t> read_se();
  std::size_t position() const { return pos_; }  // in bits

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The bytes with every emulation-prevention byte (a 03 after two zero bytes) removed.
std::vector<std::uint8_t> strip_emulation_prevention(std::span<const std::uint8_t> bytes);

// One NAL unit of an Annex-B buffer: where its header byte sits and where the unit ends (the next start code
// or the end of the buffer).
struct AnnexbUnit {
  std::size_t header = 0;
  std::size_t end = 0;
};

// Every NAL unit after a 3- or 4-byte start code, in order.
std::vector<AnnexbUnit> annexb_units(std::span<const std::uint8_t> buffer);

// True when the buffer holds a NAL unit of type 5 or 7 (header & 0x1D == 5).
bool has_keyframe(std::span<const std::uint8_t> buffer);

}  // namespace vornale
