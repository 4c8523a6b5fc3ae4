#pragma once
// Bounds-checked reading of Android's compiled resource formats (binary XML and the resource table): little-endian
// integers, chunk headers and string pools. Every read checks its range; malformed input gives nullopt, never a
// read outside the buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::android_res {

inline constexpr std::uint16_t STRING_POOL_TYPE = 0x0001;
inline constexpr std::uint16_t XML_TYPE = 0x0003;
inline constexpr std::uint16_t TABLE_TYPE = 0x0002;
inline constexpr std::uint16_t XML_START_ELEMENT_TYPE = 0x0102;
inline constexpr std::uint16_t XML_RESOURCE_MAP_TYPE = 0x0180;
inline constexpr std::uint16_t TABLE_PACKAGE_TYPE = 0x0200;
inline constexpr std::uint16_t TABLE_TYPE_TYPE = 0x0201;

// Value types of a typed value.
inline constexpr std::uint8_t VALUE_REFERENCE = 0x01;
inline constexpr std::uint8_t VALUE_STRING = 0x03;
inline constexpr std::uint8_t VALUE_INT_DEC = 0x10;
inline constexpr std::uint8_t VALUE_INT_HEX = 0x11;
inline constexpr std::uint8_t VALUE_INT_BOOLEAN = 0x12;

inline constexpr std::uint32_t NO_INDEX = 0xFFFFFFFFu;

std::optional<std::uint8_t> u8_at(std::string_view b, std::size_t at);
std::optional<std::uint16_t> u16_at(std::string_view b, std::size_t at);
std::optional<std::uint32_t> u32_at(std::string_view b, std::size_t at);

struct ChunkHeader {
  std::uint16_t type = 0;
  std::uint16_t header_size = 0;
  std::uint32_t size = 0;
};

// The header of the chunk starting at `at`, when the whole chunk lies inside `b` and its sizes are sane.
std::optional<ChunkHeader> chunk_at(std::string_view b, std::size_t at);

struct TypedValue {
  std::uint8_t type = 0;
  std::uint32_t data = 0;
};

// A string pool chunk's strings, decoded to UTF-8. Strings that cannot be decoded read as empty.
class StringPool {
 public:
  static std::optional<StringPool> parse(std::string_view chunk);
  std::optional<std::string> at(std::uint32_t index) const;
  std::size_t size() const { return strings_.size(); }

 private:
  std::vector<std::string> strings_;
};

// A typed value as text when no table resolves it: decimal, hex, boolean, "@0x…" for a reference and
// "(type 0x…)0x…" for the rest.
std::string raw_value_text(const TypedValue& v, const StringPool* pool);

}  // namespace vornale::android_res
