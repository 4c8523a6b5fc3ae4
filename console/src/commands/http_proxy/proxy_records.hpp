#pragma once
// The request records the pages hand to the two relays, read with the record reader's texts ("missing field
// `baseUrl`", "invalid type: integer `1`, expected a string").
#include "support/strict_json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

struct FormField {
  std::string name;
  std::string value;
};

struct ProxyFilePart {
  std::string field_name;
  std::string filename;
  std::string data_b64;
  std::optional<std::string> content_type;
};

struct ProxyForm {
  std::vector<FormField> fields;
  std::vector<ProxyFilePart> files;
};

struct ProxyRequest {
  std::string base_url;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<Json> json;
  std::optional<std::string> text;
  std::optional<ProxyForm> form;
  std::optional<std::uint64_t> timeout_ms;
};

struct SseRequest {
  std::string base_url;
  std::string path;
  std::optional<std::string> method;
  std::map<std::string, std::string> headers;
  std::optional<Json> body;  // absent and null alike: the body is the JSON text null
};

template <>
struct JsonRead<FormField> {
  static Result<FormField> read(const Json& v);
};
template <>
struct JsonRead<ProxyFilePart> {
  static Result<ProxyFilePart> read(const Json& v);
};
template <>
struct JsonRead<ProxyForm> {
  static Result<ProxyForm> read(const Json& v);
};
template <>
struct JsonRead<ProxyRequest> {
  static Result<ProxyRequest> read(const Json& v);
};
template <>
struct JsonRead<SseRequest> {
  static Result<SseRequest> read(const Json& v);
};

// "https://box:8000" + "/info" with every trailing "/" of the base removed.
std::string relay_address(std::string_view base_url, std::string_view path);
// Only lower-case "http://" and "https://", compared byte for byte.
bool relay_scheme_ok(std::string_view address);

}  // namespace vornale
