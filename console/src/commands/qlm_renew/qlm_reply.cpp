#include "commands/qlm_renew/qlm_reply.hpp"

#include "support/utf8_lossy.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace vornale {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content type, lower-cased, without quotes; empty when none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '"')) ++i;
      std::size_t end = i;
      while (end < lower.size() && lower[end] != ';' && lower[end] != '"' && lower[end] != ' ' && lower[end] != '\t') ++end;
      return lower.substr(i, end - i);
    }
    pos = i;
  }
  return {};
}

// Converts through iconv; a byte it cannot read becomes U+FFFD and is skipped.
std::optional<std::string> convert(std::string_view bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(4096);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), o - buf.data());
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // EILSEQ, or EINVAL for a sequence cut off at the end
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

// Builds the value like the plain reader (a repeated member: the last wins) and notes which elements of the
// root's `data` array had a repeated member. Listing pages hold thousands of boxes: the events go straight
// to the library's own document builder, and only the members of `data`'s elements are remembered (a reply
// parsed through a per-event callback cost three times the plain parse). With a sink, each element of `data`
// is built on its own and handed over when it ends, so the page is never held as one document.
class DuplicateNotes {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  DuplicateNotes(Json& root, std::set<std::size_t>& out, const DataElementSink& sink)
      : dom_(root, true), out_(out), sink_(sink ? &sink : nullptr) {}

  bool null() { return value([](Builder& b) { return b.null(); }); }
  bool boolean(bool v) { return value([v](Builder& b) { return b.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return value([v](Builder& b) { return b.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return value([v](Builder& b) { return b.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return value([&](Builder& b) { return b.number_float(v, text); });
  }
  bool string(Json::string_t& v) { return value([&](Builder& b) { return b.string(v); }); }
  bool binary(Json::binary_t& v) { return value([&](Builder& b) { return b.binary(v); }); }
  bool start_object(std::size_t n) { return count(), open(true), target().start_object(n); }
  bool start_array(std::size_t n) { return count(), open(false), target().start_array(n); }
  bool end_object() {
    const bool ok = target().end_object();
    close();
    return ok;
  }
  bool end_array() {
    const bool ok = target().end_array();
    close();
    return ok;
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      in_data_ = k == "data";
    } else if (depth_ == 3 && data_array_) {
      if (std::find(keys_.begin(), keys_.end(), k) != keys_.end()) duplicate_ = true;
      else keys_.push_back(k);
    }
    return target().key(k);
  }
  template <class Error>
  bool parse_error(std::size_t at, const std::string& token, const Error& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  Builder& target() { return in_element_ ? element_ : dom_; }

  // A scalar: part of the element being built, a whole element of `data` of its own, or part of the document.
  template <class Event>
  bool value(Event event) {
    count();
    if (!sink_ || in_element_ || depth_ != 2 || !data_array_) return event(target());
    const bool ok = event(element_);
    hand_over();
    return ok;
  }
  void hand_over() {
    (*sink_)(index_ - 1, element_value_);
    element_value_ = Json();
  }

  // Depth 1 is the root, 2 the root's members, 3 the elements of `data` when it is an array.
  void count() {
    if (depth_ == 2 && data_array_) ++index_;
  }
  void open(bool object) {
    ++depth_;
    if (depth_ == 1) root_object_ = object;
    if (depth_ == 2) {
      data_array_ = root_object_ && in_data_ && !object;
      index_ = 0;
    }
    if (depth_ == 3 && data_array_) {
      keys_.clear();
      duplicate_ = false;
      in_element_ = sink_ != nullptr;
    }
  }
  void close() {
    if (depth_ == 3 && data_array_) {
      if (duplicate_) out_.insert(index_ - 1);
      if (in_element_) {
        in_element_ = false;
        hand_over();
      }
    }
    if (depth_ == 2) data_array_ = false;
    --depth_;
  }

  Builder dom_;
  std::set<std::size_t>& out_;
  const DataElementSink* sink_;
  Json element_value_;                    // the element of `data` being built for the sink
  Builder element_{element_value_, true};
  std::size_t depth_ = 0;
  std::size_t index_ = 0;  // elements of `data` seen so far
  bool root_object_ = false;
  bool in_data_ = false;     // the root member being read is `data`
  bool data_array_ = false;  // inside the root's `data` array
  bool in_element_ = false;  // the events build an element of `data` for the sink
  bool duplicate_ = false;   // the current element of `data` repeated a member
  std::vector<std::string> keys_;
};

}  // namespace

std::string qlm_decode_body(std::string bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy_owned(std::move(bytes));
  const bool chinese = charset == "gbk" || charset == "gb2312" || charset == "gb18030" || charset == "x-gbk";
  auto converted = convert(bytes, chinese ? "GB18030" : charset.c_str());
  return converted ? utf8_lossy(*converted) : utf8_lossy(bytes);
}

Result<VendorJson> qlm_parse_vendor_json(const std::string& text, const DataElementSink& each_data_element) {
  VendorJson out;
  try {
    DuplicateNotes notes(out.value, out.data_duplicates, each_data_element);
    (void)Json::sax_parse(text, &notes, Json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

}  // namespace vornale
