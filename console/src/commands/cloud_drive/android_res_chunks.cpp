/*
 * Decodes the building blocks shared by binary XML and resource tables. The integer readers check
 * their range and return nullopt past the end; chunk_at builds on them and vouches for a chunk's
 * sizes, which lets callers step from chunk to chunk. StringPool::parse decodes all strings up
 * front into owned UTF-8, so a pool does not depend on the input buffer afterwards. raw_value_text
 * is the last resort for showing a typed value.
 */
#include "commands/cloud_drive/android_res_chunks.hpp"

#include <cstdio>

namespace vornale::android_res {

std::optional<std::uint8_t> u8_at(std::string_view b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  return static_cast<std::uint8_t>(b[at]);
}

std::optional<std::uint16_t> u16_at(std::string_view b, std::size_t at) {
  // Comparing `at` first keeps the subtraction from wrapping, and no sum is formed that a huge
  // `at` could overflow.
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

std::optional<std::uint32_t> u32_at(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  // Goes from the highest byte down, so the bytes 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<ChunkHeader> chunk_at(std::string_view b, std::size_t at) {
  auto type = u16_at(b, at), header = u16_at(b, at + 2);
  auto size = u32_at(b, at + 4);
  if (!type || !header || !size) return std::nullopt;
  // The successful reads prove that `at` lies inside `b`, so the subtraction cannot wrap. The
  // minimum of 8 bytes keeps callers that advance by `size` from looping forever.
  if (*header < 8 || *size < *header || *size > b.size() - at) return std::nullopt;
  return ChunkHeader{*type, *header, *size};
}

namespace {

// Each branch adds one continuation byte of six bits: 0x20AC takes the third and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> utf16_string(std::string_view b, std::size_t at) {
  auto first = u16_at(b, at);
  if (!first) return std::nullopt;
  std::size_t len = *first;
  at += 2;
  // A set high bit marks a length of two units, high part first: 0x8001 0x0002 means 0x10002
  // units.
  if (len & 0x8000) {
    auto second = u16_at(b, at);
    if (!second) return std::nullopt;
    len = (len & 0x7FFF) << 16 | *second;
    at += 2;
  }
  // Halving the remaining bytes avoids doubling `len`. Once this holds, each u16_at in the loop is
  // in range and can be dereferenced unchecked.
  if (len > (b.size() - std::min(at, b.size())) / 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint32_t unit = *u16_at(b, at + 2 * i);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < len) {
      const std::uint32_t low = *u16_at(b, at + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form and becomes U+FFFD.
    append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

// Moves `at` past the one or two bytes it reads, so calls can be chained. A set high bit announces
// a second byte: 81 05 means 0x105, or 261.
std::optional<std::size_t> utf8_length(std::string_view b, std::size_t& at) {
  auto first = u8_at(b, at);
  if (!first) return std::nullopt;
  std::size_t len = *first;
  ++at;
  if (len & 0x80) {
    auto second = u8_at(b, at);
    if (!second) return std::nullopt;
    len = (len & 0x7F) << 8 | *second;
    ++at;
  }
  return len;
}

std::optional<std::string> utf8_string(std::string_view b, std::size_t at) {
  if (!utf8_length(b, at)) return std::nullopt;  // the length in UTF-16 units, not needed
  auto bytes = utf8_length(b, at);
  if (!bytes || at > b.size() || *bytes > b.size() - at) return std::nullopt;
  return std::string(b.substr(at, *bytes));
}

}  // namespace

std::optional<StringPool> StringPool::parse(std::string_view chunk) {
  auto head = chunk_at(chunk, 0);
  // A header of at least 28 bytes covers the count, flags and start fields read below.
  if (!head || head->type != STRING_POOL_TYPE || head->header_size < 28) return std::nullopt;
  const std::string_view b = chunk.substr(0, head->size);
  auto count = u32_at(b, 8), flags = u32_at(b, 16), start = u32_at(b, 20);
  if (!count || !flags || !start) return std::nullopt;
  // The offsets alone must fit: a count no chunk could hold is refused before anything is allocated.
  if (*count > (b.size() - head->header_size) / 4) return std::nullopt;
  const bool utf8 = (*flags & 0x100) != 0;
  StringPool pool;
  pool.strings_.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint32_t offset = *u32_at(b, head->header_size + 4 * static_cast<std::size_t>(i));
    // Added in 64 bits, because two 32-bit values from the input could wrap round to a small,
    // wrong position.
    const std::uint64_t at = static_cast<std::uint64_t>(*start) + offset;
    std::optional<std::string> s;
    if (at < b.size()) s = utf8 ? utf8_string(b, static_cast<std::size_t>(at)) : utf16_string(b, static_cast<std::size_t>(at));
    // A string that fails still takes its slot; otherwise the indexes of all later strings would
    // shift.
    pool.strings_.push_back(s ? std::move(*s) : std::string());
  }
  return pool;
}

std::optional<std::string> StringPool::at(std::uint32_t index) const {
  if (index >= strings_.size()) return std::nullopt;
  return strings_[index];
}

// Cases that break out share the generic form at the end, so a string index 5 without a pool reads
// "(type 0x03)0x5".
std::string raw_value_text(const TypedValue& v, const StringPool* pool) {
  char text[48];
  switch (v.type) {
    case VALUE_STRING:
      if (pool) {
        if (auto s = pool->at(v.data)) return *s;
      }
      break;
    case VALUE_INT_DEC:
      // The data is a signed number in 32 bits: 0xFFFFFFFF reads as -1.
      return std::to_string(static_cast<std::int32_t>(v.data));
    case VALUE_INT_HEX:
      std::snprintf(text, sizeof text, "0x%x", v.data);
      return text;
    case VALUE_INT_BOOLEAN:
      return v.data != 0 ? "true" : "false";
    case VALUE_REFERENCE:
      std::snprintf(text, sizeof text, "@0x%08x", v.data);
      return text;
    default:
      break;
  }
  std::snprintf(text, sizeof text, "(type 0x%02x)0x%x", v.type, v.data);
  return text;
}

}  // namespace vornale::android_res
