#pragma once
// The elements and attributes of a compiled Android XML document (a package's AndroidManifest.xml).
#include "commands/cloud_drive/android_res_chunks.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

struct BinaryXmlAttribute {
  std::string name;
  std::uint32_t resource_id = 0;         // the attribute's id in the framework (0 when the document maps none)
  std::optional<std::string> raw_text;  // the attribute's text as written, when the document kept it
  android_res::TypedValue value;
};

struct BinaryXmlElement {
  std::string name;
  std::vector<BinaryXmlAttribute> attributes;
};

class BinaryXml {
 public:
  // nullopt when `bytes` is no compiled XML document.
  static std::optional<BinaryXml> parse(std::string_view bytes);

  // The first element called `element` and its attribute called `attribute` (or, when the name was stripped, the
  // one with the framework id `resource_id`).
  const BinaryXmlAttribute* find(std::string_view element, std::string_view attribute,
                                 std::uint32_t resource_id) const;
  const android_res::StringPool& strings() const { return strings_; }

 private:
  android_res::StringPool strings_;
  std::vector<BinaryXmlElement> elements_;
};

}  // namespace vornale
