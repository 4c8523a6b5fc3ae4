#pragma once
// One proxy record as the page sends and receives it. Its password never lives in the database: it is kept in
// the credential store (vpc_credentials), and the record's `password` column holds the empty text.
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <optional>
#include <string>

namespace vornale {

struct VpcRecord {
  std::string id;
  std::string ip;
  std::string port;  // as text, as the user typed it
  std::string username;
  std::string password;
  std::optional<std::string> exp_time;
  std::optional<std::string> group_id;
  std::optional<std::string> remarks;
  std::optional<std::string> create_date;
  std::optional<std::string> update_date;
};

// Read strictly from {id, ip, port, username, password, expTime?, groupId?, remarks?, createDate?, updateDate?}
// or from an array of the ten values in that order.
template <>
struct JsonRead<VpcRecord> {
  static Result<VpcRecord> read(const Json& v);
};

// All ten keys in the order above; absent optional values are written as null.
OrderedJson write_vpc_record_json(const VpcRecord& r);

}  // namespace vornale
