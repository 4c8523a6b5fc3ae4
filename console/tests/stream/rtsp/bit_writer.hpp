#pragma once
// Writes H.264-style bit fields (fixed width, Exp-Golomb) for building test streams by hand.
#include <cstdint>
#include <vector>

namespace vornale::testing {

class BitWriter {
 public:
  BitWriter& bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
    return *this;
  }
  BitWriter& ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    return bits(x, len + 1);
  }
  BitWriter& se(std::int64_t v) { return ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v)); }
  // rbsp_stop_one_bit and alignment
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (n_ % 8) bit(0);
    return out_;
  }

 private:
  void bit(unsigned b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<std::uint8_t> out_;
  std::size_t n_ = 0;
};

}  // namespace vornale::testing
