/*
 * Parses JSON through reader callbacks that build the tree on a stack of open containers, so a
 * repeated key or too deep nesting is refused as soon as it is met. A callback that returns false
 * stops the parse, and parse_json_strict turns the text left in the handler into a failure. The
 * remaining functions word type mismatches and missing fields, and FieldReader uses them to report
 * the first problem in a record.
 */
#include "support/strict_json.hpp"

#include <set>

namespace vornale {

namespace {

// Builds the document like nlohmann's own DOM builder, refusing what the plain parser lets through.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // A key arrives before its value, so it waits in pending_key until slot() stores that value.
  // Each open object has its own key set: {"a":1,"a":2} stops at the second a, while {"a":{"a":1}}
  // passes.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    position_ = position;
    // A refusal already recorded keeps its own text.
    if (error_.empty()) error_ = reader_text(ex);
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t position() const { return position_; }

 private:
  struct Frame {
    Json* node;
    std::set<std::string> keys;
    std::string pending_key;
  };

  static std::string reader_text(const nlohmann::detail::exception& ex) {
    // nlohmann's texts carry their own prefix and position; keep the description only.
    std::string what = ex.what();
    const auto lexer = what.find("syntax error while parsing value - ");
    // 35 is the length of the searched phrase. A text ending in "syntax error while parsing value
    // - invalid literal; last read: 'x'" is cut to "invalid literal", which is then reported as
    // "expected value".
    if (lexer != std::string::npos) what = what.substr(lexer + 35);
    const auto semi = what.find("; last read");
    if (semi != std::string::npos) what = what.substr(0, semi);
    if (what.rfind("invalid literal", 0) == 0) return "expected value";
    if (what.rfind("unexpected end of input", 0) == 0) return "EOF while parsing a value";
    return what;
  }

  // Stores a value as the root, at the end of the open array or under the pending key, and returns
  // its address. Addresses held in the stack stay valid because only the innermost container
  // grows: an array can move its elements only when none of them is still open.
  Json* slot(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    Json& target = (*f.node)[f.pending_key];
    target = std::move(v);
    return &target;
  }
  bool put(Json v) {
    slot(std::move(v));
    return true;
  }
  bool open(Json container) {
    // Checked before the push, so 128 open containers are accepted and the 129th is refused.
    if (stack_.size() >= JSON_MAX_DEPTH) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Json* node = slot(std::move(container));
    stack_.push_back(Frame{node, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::string error_;
  std::size_t position_ = 0;
};

std::string position_text(std::string_view text, std::size_t pos) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // The last argument demands the end of input after the value, so "1 2" fails.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    // The reader reports a place only for syntax errors; our own refusals name the field instead.
    if (sax.position() == 0) return fail(sax.error());
    return fail(sax.error() + position_text(text, sax.position()));
  }
  return root;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // read with its own type to keep the full range.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // dump() writes 1.5 as "1.5", where std::to_string would give "1.500000".
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() adds the quotes and escapes.
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return "invalid type: " + describe_json_value(got) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Keeps a reference, so obj must outlive the reader. A value that is no object sets the error
// here, and required() and optional() then return without looking for a key.
FieldReader::FieldReader(const Json& obj, std::string_view type_name) : obj_(obj) {
  if (!obj.is_object()) {
    ok_ = false;
    error_ = invalid_type(obj, "struct " + std::string(type_name));
  }
}

// The pointer leads into the record itself; null means the key is missing, which differs from a
// key holding a JSON null.
const Json* FieldReader::find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

// The reading methods return early once ok_ is false, so the first error is the one that stays.
void FieldReader::set_error(std::string e) {
  ok_ = false;
  error_ = std::move(e);
}

}  // namespace vornale
