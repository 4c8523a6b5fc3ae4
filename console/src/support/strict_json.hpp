#pragma once
// The console's JSON reader: nlohmann/json underneath, but strict where the page's input is concerned.
// It refuses duplicate keys and nesting deeper than 128, keeps signed, unsigned and floating numbers apart,
// and describes mismatches the way the command texts expect ("invalid type: string \"a\", expected u32").
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vornale {

using Json = nlohmann::json;

inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Parses one JSON text. Errors read like "duplicate field `a` at line 1 column 12".
Result<Json> parse_json_strict(std::string_view text);

// "string \"a\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const Json& v);
// "invalid type: {what we got}, expected {what}"
std::string invalid_type(const Json& got, std::string_view expected);
std::string missing_field(std::string_view key);

// Reading a JSON value as a C++ type. Specialise JsonRead<T> with `static Result<T> read(const Json&)` for
// records of the console's own; field readers below give them the usual texts.
template <class T, class Enable = void>
struct JsonRead;

template <class T>
Result<T> read_json(const Json& v) {
  return JsonRead<T>::read(v);
}

template <>
struct JsonRead<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <>
struct JsonRead<bool> {
  static Result<bool> read(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_type(v, "a string"));
  }
};

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "integer";
}

template <class T>
struct JsonRead<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v) {
    const char* name = integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + name);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      } else {
        if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
      }
      return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
    }
    return fail(invalid_type(v, name));
  }
};

template <class T>
struct JsonRead<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> read(const Json& v) {
    if (v.is_number()) return v.get<T>();
    return fail(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
  }
};

template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = read_json<T>(v);
    if (!r) return r.failure();
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = read_json<T>(e);
      if (!r) return r.failure();
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonRead<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_json<T>(it.value());
      if (!r) return r.failure();
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

// Fields of a record (an object): required fields fail with "missing field `x`"; optional ones read a missing
// key or null as absent. Use `ok()`/`failure()` after reading, as with command arguments.
class FieldReader {
 public:
  FieldReader(const Json& obj, std::string_view type_name);

  template <class T>
  T required(std::string_view key) {
    if (!ok_) return T{};
    const Json* v = find(key);
    if (!v) return set_error(missing_field(key)), T{};
    auto r = read_json<T>(*v);
    if (!r) return set_error(r.error()), T{};
    return std::move(*r);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (!ok_) return std::nullopt;
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read_json<T>(*v);
    if (!r) return set_error(r.error()), std::nullopt;
    return std::move(*r);
  }

  bool ok() const { return ok_; }
  Failure failure() const { return Failure{error_}; }

 private:
  const Json* find(std::string_view key) const;
  void set_error(std::string e);
  const Json& obj_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace vornale
