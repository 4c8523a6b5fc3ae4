/*
 * Reads the relays' JSON records into structs and builds the address both relays call. Each reader
 * runs through its fields without checking them singly; finish() then looks at the FieldReader
 * once and returns either its failure or the filled struct. The nested form, its fields and its
 * files have readers of their own.
 */
#include "commands/http_proxy/proxy_records.hpp"

namespace vornale {

namespace {

// Called last in each reader: a struct filled from failed reads is dropped here and does not reach
// a handler.
template <class T>
Result<T> finish(FieldReader& r, T value) {
  if (!r.ok()) return r.failure();
  return value;
}

}  // namespace

Result<FormField> JsonRead<FormField>::read(const Json& v) {
  FieldReader r(v, "FormField");
  FormField f;
  f.name = r.required<std::string>("name");
  f.value = r.required<std::string>("value");
  return finish(r, std::move(f));
}

Result<ProxyFilePart> JsonRead<ProxyFilePart>::read(const Json& v) {
  FieldReader r(v, "ProxyFilePart");
  ProxyFilePart f;
  f.field_name = r.required<std::string>("fieldName");
  f.filename = r.required<std::string>("filename");
  f.data_b64 = r.required<std::string>("dataB64");
  f.content_type = r.optional<std::string>("contentType");
  return finish(r, std::move(f));
}

Result<ProxyForm> JsonRead<ProxyForm>::read(const Json& v) {
  FieldReader r(v, "ProxyForm");
  ProxyForm f;
  // A missing list is read as empty, so a form with neither list is still a form and proxy_http
  // sends it with no parts.
  f.fields = r.optional<std::vector<FormField>>("fields").value_or(std::vector<FormField>{});
  f.files = r.optional<std::vector<ProxyFilePart>>("files").value_or(std::vector<ProxyFilePart>{});
  return finish(r, std::move(f));
}

Result<ProxyRequest> JsonRead<ProxyRequest>::read(const Json& v) {
  FieldReader r(v, "ProxyRequest");
  ProxyRequest p;
  p.base_url = r.required<std::string>("baseUrl");
  p.method = r.required<std::string>("method");
  p.path = r.required<std::string>("path");
  p.headers = r.optional<std::map<std::string, std::string>>("headers").value_or(std::map<std::string, std::string>{});
  p.json = r.optional<Json>("json");
  p.text = r.optional<std::string>("text");
  p.form = r.optional<ProxyForm>("form");
  p.timeout_ms = r.optional<std::uint64_t>("timeoutMs");
  return finish(r, std::move(p));
}

Result<SseRequest> JsonRead<SseRequest>::read(const Json& v) {
  FieldReader r(v, "SseRequest");
  SseRequest s;
  s.base_url = r.required<std::string>("baseUrl");
  s.path = r.required<std::string>("path");
  s.method = r.optional<std::string>("method");
  s.headers = r.optional<std::map<std::string, std::string>>("headers").value_or(std::map<std::string, std::string>{});
  s.body = r.optional<Json>("body");
  return finish(r, std::move(s));
}

std::string relay_address(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

bool relay_scheme_ok(std::string_view address) {
  return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

}  // namespace vornale
