#include "commands/qlm_renew/qlm_reply.hpp"

#include "commands/qlm_renew/qlm_values.hpp"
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

}  // namespace

// Writes the parse events of one element of `data` into a DataElement, reusing its buffers.
class DataElementRecorder {
 public:
  using Kind = DataElement::Kind;
  void clear() {
    element.events_.clear();
    element.chars_.clear();
  }
  void null() { push(Kind::NUL); }
  void boolean(bool v) { push(Kind::BOOLEAN).flag = v; }
  void integer(Json::number_integer_t v) { push(Kind::INTEGER).integer = v; }
  void unsigned_integer(Json::number_unsigned_t v) { push(Kind::UNSIGNED).unsigned_integer = v; }
  void real(Json::number_float_t v) { push(Kind::FLOAT).real = v; }
  void string(const std::string& v) { text(Kind::STRING, v); }
  void key(const std::string& k) { text(Kind::KEY, k); }
  void open(bool object) { push(object ? Kind::OBJECT : Kind::ARRAY); }
  void close(bool object) { push(Kind::END).flag = object; }

  DataElement element;

 private:
  DataElement::Event& push(Kind k) { return element.events_.emplace_back(k); }
  void text(Kind k, const std::string& v) {
    DataElement::Event& e = push(k);
    e.at = element.chars_.size();
    e.size = v.size();
    element.chars_ += v;
  }
};

namespace {

// Builds the value like the plain reader (a repeated member: the last wins) and notes which elements of the
// root's `data` array had a repeated member. Listing pages hold thousands of boxes: the events go straight
// to the library's own document builder, and only the members of `data`'s elements are remembered (a reply
// parsed through a per-event callback cost three times the plain parse). With a sink, the events of each
// element of `data` are recorded and handed over when it ends, so the page is never held as one document and
// an element nobody keeps is never built.
class DuplicateNotes {
 public:
  using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

  DuplicateNotes(Json& root, std::set<std::size_t>& out, const DataElementSink& sink)
      : dom_(root, true), out_(out), sink_(sink ? &sink : nullptr) {}

  bool null() {
    return value([](Builder& b) { return b.null(); }, [](DataElementRecorder& r) { r.null(); });
  }
  bool boolean(bool v) {
    return value([v](Builder& b) { return b.boolean(v); }, [v](DataElementRecorder& r) { r.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return value([v](Builder& b) { return b.number_integer(v); }, [v](DataElementRecorder& r) { r.integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return value([v](Builder& b) { return b.number_unsigned(v); },
                 [v](DataElementRecorder& r) { r.unsigned_integer(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return value([&](Builder& b) { return b.number_float(v, text); }, [v](DataElementRecorder& r) { r.real(v); });
  }
  bool string(Json::string_t& v) {
    return value([&](Builder& b) { return b.string(v); }, [&](DataElementRecorder& r) { r.string(v); });
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }  // not produced by the JSON reader
  bool start_object(std::size_t n) { return start(true, n); }
  bool start_array(std::size_t n) { return start(false, n); }
  bool end_object() { return end(true); }
  bool end_array() { return end(false); }
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      in_data_ = k == "data";
    } else if (depth_ == 3 && data_array_) {
      if (std::find(keys_.begin(), keys_.end(), k) != keys_.end()) duplicate_ = true;
      else keys_.push_back(k);
    }
    if (!in_element_) return dom_.key(k);
    recorder_.key(k);
    return true;
  }
  template <class Error>
  bool parse_error(std::size_t at, const std::string& token, const Error& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  // A scalar: part of the element being recorded, a whole element of `data` of its own, or part of the
  // document.
  template <class Build, class Record>
  bool value(Build build, Record record) {
    count();
    if (in_element_) {
      record(recorder_);
      return true;
    }
    if (!sink_ || depth_ != 2 || !data_array_) return build(dom_);
    recorder_.clear();
    record(recorder_);
    hand_over();
    return true;
  }
  bool start(bool object, std::size_t n) {
    count();
    open(object);
    if (!in_element_) return object ? dom_.start_object(n) : dom_.start_array(n);
    recorder_.open(object);
    return true;
  }
  bool end(bool object) {
    bool ok = true;
    if (in_element_) recorder_.close(object);
    else ok = object ? dom_.end_object() : dom_.end_array();
    close();
    return ok;
  }
  void hand_over() { (*sink_)(index_ - 1, recorder_.element); }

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
      if (sink_) {
        in_element_ = true;
        recorder_.clear();
      }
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
  DataElementRecorder recorder_;  // the element of `data` being read for the sink
  std::size_t depth_ = 0;
  std::size_t index_ = 0;  // elements of `data` seen so far
  bool root_object_ = false;
  bool in_data_ = false;     // the root member being read is `data`
  bool data_array_ = false;  // inside the root's `data` array
  bool in_element_ = false;  // the events are recorded for the sink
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

Json DataElement::build() const { return events_.empty() ? Json() : build_from(0); }

Json DataElement::build_from(std::size_t first) const {
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> b(out, true);
  std::string text;
  std::size_t depth = 0;
  for (std::size_t i = first; i < events_.size(); ++i) {
    const Event& e = events_[i];
    switch (e.kind) {
      case Kind::NUL: b.null(); break;
      case Kind::BOOLEAN: b.boolean(e.flag); break;
      case Kind::INTEGER: b.number_integer(e.integer); break;
      case Kind::UNSIGNED: b.number_unsigned(e.unsigned_integer); break;
      case Kind::FLOAT: b.number_float(e.real, text); break;  // the builder ignores the number's text
      case Kind::STRING:
        text.assign(text_of(e));
        b.string(text);
        break;
      case Kind::KEY:
        text.assign(text_of(e));
        b.key(text);
        break;
      case Kind::OBJECT:
      case Kind::ARRAY:
        ++depth;
        e.kind == Kind::OBJECT ? b.start_object(static_cast<std::size_t>(-1)) : b.start_array(static_cast<std::size_t>(-1));
        break;
      case Kind::END:
        --depth;
        e.flag ? b.end_object() : b.end_array();
        break;
    }
    if (depth == 0) break;
  }
  return out;
}

std::string DataElement::member_text(std::string_view key) const {
  if (events_.empty() || events_[0].kind != Kind::OBJECT) return {};
  std::size_t depth = 0;
  std::size_t value = 0;  // the event after the last key of that name; 0: none
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::OBJECT || e.kind == Kind::ARRAY) ++depth;
    else if (e.kind == Kind::END) --depth;
    else if (e.kind == Kind::KEY && depth == 1 && text_of(e) == key) value = i + 1;
  }
  if (value == 0) return {};
  const Event& v = events_[value];
  if (v.kind == Kind::NUL) return {};
  if (v.kind == Kind::STRING) return std::string(text_of(v));
  const Json built = build_from(value);
  return qlm_value_text(&built);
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
