#pragma once
// Reading a vendor reply body: decoded with the charset its content type names, then parsed as JSON without
// failing on a repeated member (the last one wins; which elements of the top-level `data` array had one is
// noted, for readers that must refuse such an element on their own).
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <cstddef>
#include <functional>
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
std::string qlm_decode_body(std::string bytes, std::string_view content_type);

// Receives, in order, each element of the root object's `data` array with its position; it may move the
// element out. Position 0 starts an array: a reply naming `data` twice starts over (the last one counts).
using DataElementSink = std::function<void(std::size_t index, Json& element)>;

// Fails with the parser's error text. With `each_data_element`, the elements of the root object's `data`
// array go to it one at a time as they are read, and that array stays empty: a listing page of thousands
// of boxes of which a reader keeps a few is never held whole (`data_duplicates` still counts positions in
// the page). The sink may have been called before a parse error ends the parse.
Result<VendorJson> qlm_parse_vendor_json(const std::string& text, const DataElementSink& each_data_element = {});

}  // namespace vornale
