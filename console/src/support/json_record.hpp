#pragma once
// Reading a record that the page may send either as an object (by key) or as an array of exactly its field
// values in declaration order. Fields are read in declaration order, each by its key and its position; the
// first failure wins and later reads are skipped. Repeated keys never reach here: the strict reader refuses
// them while parsing the call.
#include "support/strict_json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view type_name, std::size_t field_count) : v_(v) {
    if (v.is_array()) {
      if (v.size() != field_count) {
        fail_with("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(type_name) +
                  " with " + std::to_string(field_count) + " elements");
      }
    } else if (!v.is_object()) {
      fail_with(invalid_type(v, "struct " + std::string(type_name)));
    }
  }

  template <class T>
  T required(std::string_view key) {
    const Json* v = next(key);
    if (!ok_) return T{};
    if (!v) return fail_with(missing_field(key)), T{};
    auto r = read_json<T>(*v);
    if (!r) return fail_with(r.error()), T{};
    return std::move(*r);
  }

  // A missing key and null both read as absent.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* v = next(key);
    if (!ok_ || !v || v->is_null()) return std::nullopt;
    auto r = read_json<T>(*v);
    if (!r) return fail_with(r.error()), std::nullopt;
    return std::move(*r);
  }

  bool ok() const { return ok_; }
  Failure failure() const { return Failure{error_}; }

 private:
  const Json* next(std::string_view key) {
    const std::size_t index = index_++;
    if (!ok_) return nullptr;
    if (v_.is_array()) return &v_[index];
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  void fail_with(std::string e) {
    if (!ok_) return;
    ok_ = false;
    error_ = std::move(e);
  }

  const Json& v_;
  std::size_t index_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace vornale
