// A package's compiled manifest and resource table (the drive reads both from APKs and bundles it imports). The
// first byte picks the reader; a manifest is also resolved through a table made of the same bytes.
#include "commands/cloud_drive/android_binary_xml.hpp"
#include "commands/cloud_drive/android_resource_table.hpp"

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto table = ResourceTable::parse(std::string(bytes));
    if (table) {
      for (std::uint32_t id : {0x7f010000u, 0x7f020000u, 0x7f030001u, 0x01010001u}) {
        if (auto v = table->lookup(id)) (void)table->text_of(*v);
        (void)table->text_of(android_res::TypedValue{android_res::VALUE_REFERENCE, id});
      }
    }
    return 0;
  }
  auto xml = BinaryXml::parse(bytes);
  if (!xml) return 0;
  for (auto [element, attribute, id] : {std::tuple{"manifest", "package", 0u}, {"application", "label", 0x01010001u},
                                       {"application", "icon", 0x01010002u}, {"uses-sdk", "minSdkVersion", 0x0101020cu}}) {
    if (const BinaryXmlAttribute* a = xml->find(element, attribute, id)) {
      (void)android_res::raw_value_text(a->value, &xml->strings());
    }
  }
  return 0;
}
