/*
 * Turns the page's JSON into a proxy record and back, using the same ten camelCase keys both ways.
 * Reading is strict and reports a failure as a result; writing cannot fail and keeps a fixed key
 * order.
 */
#include "commands/vpc/vpc_record.hpp"

#include "support/record_fields.hpp"

namespace vornale {

namespace {

// An absent value becomes an explicit null, so its key is still written; an empty string stays an
// empty string.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

Result<VpcRecord> JsonRead<VpcRecord>::read(const Json& v) {
  auto obj = record_as_object(v, "VpcRecord",
                              {"id", "ip", "port", "username", "password", "expTime", "groupId", "remarks",
                               "createDate", "updateDate"},
                              10);
  if (!obj) return obj.failure();
  FieldReader f(*obj, "VpcRecord");
  VpcRecord r;
  r.id = f.required<std::string>("id");
  r.ip = f.required<std::string>("ip");
  r.port = f.required<std::string>("port");
  r.username = f.required<std::string>("username");
  r.password = f.required<std::string>("password");
  r.exp_time = f.optional<std::string>("expTime");
  r.group_id = f.optional<std::string>("groupId");
  r.remarks = f.optional<std::string>("remarks");
  r.create_date = f.optional<std::string>("createDate");
  r.update_date = f.optional<std::string>("updateDate");
  // The reads above do not stop one by one: the reader keeps the failure, and this single check
  // keeps a half-filled record from being returned.
  if (!f.ok()) return f.failure();
  return r;
}

OrderedJson write_vpc_record_json(const VpcRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["ip"] = r.ip;
  j["port"] = r.port;
  j["username"] = r.username;
  j["password"] = r.password;
  j["expTime"] = text_or_null(r.exp_time);
  j["groupId"] = text_or_null(r.group_id);
  j["remarks"] = text_or_null(r.remarks);
  j["createDate"] = text_or_null(r.create_date);
  j["updateDate"] = text_or_null(r.update_date);
  return j;
}

}  // namespace vornale
