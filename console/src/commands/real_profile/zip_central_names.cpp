#include "commands/real_profile/zip_central_names.hpp"

#include <algorithm>
#include <array>

namespace vornale {

namespace {

// End of central directory record (22 bytes + comment):
//   0 u32 signature 0x06054b50 | 4 u16 disk | 6 u16 cd disk | 8 u16 entries here | 10 u16 entries
//  12 u32 cd size | 16 u32 cd offset | 20 u16 comment length
// ZIP64 locator (20 bytes, just before it): 0 u32 0x07064b50 | 4 u32 disk | 8 u64 zip64 record offset | 16 u32
// ZIP64 record: 0 u32 0x06064b50 | ... | 32 u64 entries | 40 u64 cd size | 48 u64 cd offset
// Central header (46 bytes + name + extra + comment): 0 u32 0x02014b50 | 28 u16 name | 30 u16 extra |
//  32 u16 comment
constexpr std::uint32_t EOCD_SIG = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t MAX_COMMENT = 65535;
constexpr std::size_t CHUNK = 262144;

std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Sequential reads through a bounded window.
class Cursor {
 public:
  Cursor(const ReadAt& read_at, std::uint64_t pos, std::uint64_t end) : read_at_(read_at), pos_(pos), end_(end) {}
  bool take(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (off_ == buf_.size() && !fill()) return false;
      const std::size_t k = std::min(n - out.size(), buf_.size() - off_);
      out.append(buf_.data() + off_, k);
      off_ += k;
    }
    return true;
  }

 private:
  bool fill() {
    if (pos_ >= end_) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, end_ - pos_));
    buf_.resize(n);
    if (!read_at_(pos_, buf_.data(), n)) return false;
    pos_ += n;
    off_ = 0;
    return true;
  }
  const ReadAt& read_at_;
  std::uint64_t pos_, end_;
  std::string buf_;
  std::size_t off_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> zip_central_names(const ReadAt& read_at, std::uint64_t archive_size,
                                                          std::uint64_t expected_entries) {
  if (archive_size < EOCD_SIZE) return std::nullopt;
  const std::uint64_t tail_size = std::min<std::uint64_t>(archive_size, EOCD_SIZE + MAX_COMMENT);
  std::string tail(tail_size, '\0');
  if (!read_at(archive_size - tail_size, tail.data(), tail.size())) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::uint64_t> eocd;  // offset inside tail
  for (std::uint64_t i = tail_size - EOCD_SIZE + 1; i-- > 0;) {
    if (le(t + i, 4) == EOCD_SIG) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  const unsigned char* e = t + *eocd;
  std::uint64_t entries = le(e + 10, 2);
  std::uint64_t cd_size = le(e + 12, 4);
  std::uint64_t cd_offset = le(e + 16, 4);
  const std::uint64_t eocd_pos = archive_size - tail_size + *eocd;
  if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    std::array<unsigned char, 20> loc{};
    if (eocd_pos < loc.size() || !read_at(eocd_pos - loc.size(), loc.data(), loc.size())) return std::nullopt;
    if (le(loc.data(), 4) != ZIP64_LOCATOR_SIG) return std::nullopt;
    std::array<unsigned char, 56> rec{};
    const std::uint64_t rec_pos = le(loc.data() + 8, 8);
    if (rec_pos > archive_size || !read_at(rec_pos, rec.data(), rec.size())) return std::nullopt;
    if (le(rec.data(), 4) != ZIP64_EOCD_SIG) return std::nullopt;
    entries = le(rec.data() + 32, 8);
    cd_size = le(rec.data() + 40, 8);
    cd_offset = le(rec.data() + 48, 8);
  }
  if (entries != expected_entries || cd_offset > archive_size || cd_size > archive_size - cd_offset) {
    return std::nullopt;
  }
  Cursor cur(read_at, cd_offset, cd_offset + cd_size);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(entries));
  std::string header, name, skip;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (!cur.take(CENTRAL_HEADER_SIZE, header)) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (le(h, 4) != CENTRAL_SIG) return std::nullopt;
    if (!cur.take(le(h + 28, 2), name)) return std::nullopt;
    if (!cur.take(le(h + 30, 2) + le(h + 32, 2), skip)) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

}  // namespace vornale
