/*
 * Walks the chunks of a compiled XML document once and keeps its start elements as a flat list in
 * document order, without nesting. Names are resolved while an element is read, so the string pool
 * must come before the first element, and the resource map too if attributes are to get their ids.
 * A broken chunk or element rejects the whole document, whereas a name index outside the pool only
 * gives an empty name.
 */
#include "commands/cloud_drive/android_binary_xml.hpp"

namespace vornale {

using namespace android_res;

namespace {

constexpr std::size_t MAX_ELEMENTS = 100000;

std::optional<BinaryXmlElement> start_element(std::string_view node, std::uint16_t header_size,
                                              const StringPool& strings, const std::vector<std::uint32_t>& ids) {
  auto name = u32_at(node, header_size + 4);
  auto attr_start = u16_at(node, header_size + 8), attr_size = u16_at(node, header_size + 10),
       attr_count = u16_at(node, header_size + 12);
  // The reads below reach 20 bytes into an attribute, so a smaller stride would overlap the next
  // one; a larger stride is accepted.
  if (!name || !attr_start || !attr_size || !attr_count || *attr_size < 20) return std::nullopt;
  BinaryXmlElement e;
  e.name = strings.at(*name).value_or("");
  const std::size_t first = static_cast<std::size_t>(header_size) + *attr_start;
  for (std::size_t i = 0; i < *attr_count; ++i) {
    // Attributes start `attr_start` bytes after the node header: with header 16, start 20 and size
    // 20, the second one lies at 56.
    const std::size_t at = first + i * *attr_size;
    auto attr_name = u32_at(node, at + 4), raw = u32_at(node, at + 8), data = u32_at(node, at + 16);
    auto type = u8_at(node, at + 15);
    if (!attr_name || !raw || !type || !data) return std::nullopt;
    BinaryXmlAttribute a;
    a.name = strings.at(*attr_name).value_or("");
    // The resource map runs parallel to the string pool: its entry n is the id of the name at
    // string n.
    if (*attr_name < ids.size()) a.resource_id = ids[*attr_name];
    if (*raw != NO_INDEX) a.raw_text = strings.at(*raw);
    a.value = TypedValue{*type, *data};
    e.attributes.push_back(std::move(a));
  }
  return e;
}

}  // namespace

std::optional<BinaryXml> BinaryXml::parse(std::string_view bytes) {
  auto doc = chunk_at(bytes, 0);
  if (!doc || doc->type != XML_TYPE) return std::nullopt;
  const std::string_view b = bytes.substr(0, doc->size);
  BinaryXml xml;
  bool have_strings = false;
  std::vector<std::uint32_t> ids;
  // chunk_at guarantees a size of at least 8 that fits in `b`, so the walk always advances and
  // ends at b.size() at the latest.
  for (std::size_t at = doc->header_size; at < b.size();) {
    auto chunk = chunk_at(b, at);
    if (!chunk) return std::nullopt;
    const std::string_view body = b.substr(at, chunk->size);
    if (chunk->type == STRING_POOL_TYPE && !have_strings) {
      auto pool = StringPool::parse(body);
      if (!pool) return std::nullopt;
      xml.strings_ = std::move(*pool);
      have_strings = true;
    } else if (chunk->type == XML_RESOURCE_MAP_TYPE) {
      for (std::size_t i = chunk->header_size; i + 4 <= body.size(); i += 4) ids.push_back(*u32_at(body, i));
    } else if (chunk->type == XML_START_ELEMENT_TYPE) {
      if (!have_strings || xml.elements_.size() >= MAX_ELEMENTS) return std::nullopt;
      auto e = start_element(body, chunk->header_size, xml.strings_, ids);
      if (!e) return std::nullopt;
      xml.elements_.push_back(std::move(*e));
    }
    at += chunk->size;
  }
  if (!have_strings) return std::nullopt;
  return xml;
}

const BinaryXmlAttribute* BinaryXml::find(std::string_view element, std::string_view attribute,
                                          std::uint32_t resource_id) const {
  for (const auto& e : elements_) {
    if (e.name != element) continue;
    for (const auto& a : e.attributes) {
      // The id counts only when the name is empty, so a differently named attribute never matches
      // by id. The pointer leads into elements_ and lives no longer than they do.
      if (a.name == attribute || (resource_id != 0 && a.name.empty() && a.resource_id == resource_id)) return &a;
    }
    // The search ends at the first element of that name, even if a later one has the attribute.
    return nullptr;
  }
  return nullptr;
}

}  // namespace vornale
