#pragma once
// Reading a vendor reply body: decoded with the charset its content type names, then parsed as JSON without
// failing on a repeated member (the last one wins; which elements of the top-level `data` array had one is
// noted, for readers that must refuse such an element on their own).
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace vornale {

struct VendorJson {
  Json value;
  std::set<std::size_t> data_duplicates;  // indexes into value["data"] of objects with a repeated member
};

// The body as UTF-8: gbk and gb2312 read as GB18030, another name the system converter knows through it,
// UTF-8 for none or an unknown name; undecodable sequences become U+FFFD.
std::string qlm_decode_body(std::string_view bytes, std::string_view content_type);

// Fails with the parser's error text.
Result<VendorJson> qlm_parse_vendor_json(const std::string& text);

}  // namespace vornale
