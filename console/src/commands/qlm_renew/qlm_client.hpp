#pragma once
// Requests to the vendor's web API: one client for the process (the system proxy honoured, 20 s for each
// whole request, redirects only to https), form posts read into JSON, and the action call with its envelope.
// Every failure is a "QLM|<code>|<text>" string.
#include "commands/qlm_renew/qlm_reply.hpp"
#include "commands/qlm_renew/qlm_values.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vornale {

inline constexpr const char* VENDOR_BASE_ENV = "VORNALE_VENDOR_BASE";
inline constexpr std::chrono::seconds QLM_REQUEST_TIMEOUT{20};
inline constexpr const char* QLM_CLIENT_FALLBACK_TEXT = "[qlm] HTTP 客户端构建失败，退回默认客户端: ";
inline constexpr const char* QLM_API_PATH = "/api/api.php";
inline constexpr const char* QLM_RABBET_LIST_PATH = "/pc/ajax.php?c=index&a=get_user_rabbet_list_v2";

// The vendor's https origin, without a trailing "/": VORNALE_VENDOR_BASE as read at the first call, else the
// built-in one.
const std::string& qlm_vendor_base();

// The reply of a form post as JSON, whatever its shape; `each_data_element` as for qlm_parse_vendor_json.
// With `body_storage`, the reply is read into that string's room and, once parsed, its text is left there for
// the next call (pages of one listing reuse one buffer).
boost::asio::awaitable<Result<VendorJson>> qlm_http_post_form(std::string url, FormPairs pairs,
                                                             DataElementSink each_data_element = {},
                                                             std::string* body_storage = nullptr);

// A successful envelope's `data` (null when absent), with the notes of its parse.
struct VendorData {
  Json data;
  std::set<std::size_t> duplicates;  // elements of `data` that had a repeated member
  std::int64_t count = 0;            // the reply's top-level `count` (listings), read as an integer
};

// Applies the envelope rule to a posted form's reply.
// With `each_data_element` (see qlm_parse_vendor_json) the elements of `data` go there as they are read,
// before the envelope is judged: a reader keeps them only once the call succeeded. `body_storage` as for
// qlm_http_post_form.
boost::asio::awaitable<Result<VendorData>> qlm_envelope_check(std::string url, FormPairs pairs,
                                                             DataElementSink each_data_element = {},
                                                             std::string* body_storage = nullptr);

// The action `type` with `params` (an object; anything else is sent as {}).
boost::asio::awaitable<Result<VendorData>> qlm_api_call(std::string action, Json params);

}  // namespace vornale
