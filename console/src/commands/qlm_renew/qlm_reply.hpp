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
#include <vector>

namespace vornale {

struct VendorJson {
  Json value;
  std::set<std::size_t> data_duplicates;  // indexes into value["data"] of objects with a repeated member
};

// The body as UTF-8: gbk and gb2312 read as GB18030, another name the system converter knows through it,
// UTF-8 for none or an unknown name; undecodable sequences become U+FFFD.
std::string qlm_decode_body(std::string bytes, std::string_view content_type);

// One element of the root object's `data` array as it was read, kept as its parse events in buffers that the
// next element reuses: a listing page of a thousand boxes of which a reader keeps a few builds only those.
class DataElement {
 public:
  // The element as the plain reader builds it (a repeated member: the last wins).
  Json build() const;
  // qlm_value_text(element, key) without building the element.
  std::string member_text(std::string_view key) const;

 private:
  friend class DataElementRecorder;
  enum class Kind : unsigned char { NUL, BOOLEAN, INTEGER, UNSIGNED, FLOAT, STRING, KEY, OBJECT, ARRAY, END };
  struct Event {
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    bool flag = false;      // BOOLEAN; for END, whether an object ends
    std::size_t at = 0;     // STRING, KEY: where the text starts in chars_
    std::size_t size = 0;   // STRING, KEY: its length
    union {
      Json::number_integer_t integer = 0;
      Json::number_unsigned_t unsigned_integer;
      Json::number_float_t real;
    };
  };
  std::string_view text_of(const Event& e) const { return std::string_view(chars_).substr(e.at, e.size); }
  // Builds the value whose events start at `first`.
  Json build_from(std::size_t first) const;

  std::vector<Event> events_;
  std::string chars_;  // the texts of the strings and keys, one after another
};

// Receives, in order, each element of the root object's `data` array with its position; the element is valid
// only during the call. Position 0 starts an array: a reply naming `data` twice starts over (the last one
// counts).
using DataElementSink = std::function<void(std::size_t index, const DataElement& element)>;

// Fails with the parser's error text. With `each_data_element`, the elements of the root object's `data`
// array go to it one at a time as they are read, and that array stays empty: a listing page of thousands
// of boxes of which a reader keeps a few is never held whole (`data_duplicates` still counts positions in
// the page). The sink may have been called before a parse error ends the parse.
Result<VendorJson> qlm_parse_vendor_json(const std::string& text, const DataElementSink& each_data_element = {});

}  // namespace vornale
