/*
 * Posts forms to the vendor and turns each reply into parsed data or a coded error. Three layers
 * build on each other: an action call packs its parameters into form fields, the envelope check
 * posts them and judges the reply's code, and the lowest layer transfers, decodes and parses.
 * Listings enter at the middle layer with their own address and element sink. All requests share
 * one client, built at the first request. An error in a lower layer returns at once, so the
 * envelope is judged only after a 2xx status and a successful parse.
 */
#include "commands/qlm_renew/qlm_client.hpp"

#include "http/http_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef VORNALE_VENDOR_BASE_DEFAULT
// A build may define its own origin; it applies when the environment variable is unset or empty.
#define VORNALE_VENDOR_BASE_DEFAULT "https://vendor.vornale.example"
#endif

namespace vornale {

namespace {

// These limits cap how much of a reply is quoted in an error, so that a whole HTML page does not
// end up in a message.
constexpr std::size_t HTTP_BODY_CHARS = 80;
constexpr std::size_t BAD_JSON_BODY_CHARS = 120;

// Concurrent first callers wait in call_once until the client is set, so the pointer is filled by
// the time it is dereferenced.
http::Client& vendor_client() {
  static std::once_flag once;
  static std::shared_ptr<http::Client> client;
  std::call_once(once, [] {
    http::ClientSettings s;
    s.proxy = http::Proxy::SYSTEM;
    s.connect_timeout.reset();  // one deadline for the whole request
    s.timeout = QLM_REQUEST_TIMEOUT;
    auto built = http::Client::create(s);
    if (built) {
      client = *built;
      return;
    }
    std::fprintf(stderr, "%s%s\n", QLM_CLIENT_FALLBACK_TEXT, built.error().c_str());
    // The fallback takes the proxy and timeout that ClientSettings has by default, not the ones
    // set above; only the connect timeout is cleared again.
    http::ClientSettings plain;
    plain.connect_timeout.reset();
    client = std::make_shared<http::Client>(plain);
  });
  return *client;
}

}  // namespace

const std::string& qlm_vendor_base() {
  static const std::string base = [] {
    const char* env = std::getenv(VENDOR_BASE_ENV);
    std::string b = env && *env ? env : VORNALE_VENDOR_BASE_DEFAULT;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  return base;
}

// The address and the form are taken by value because the coroutine outlives the calling
// expression. body_storage is only a pointer, so its string must live until the result has been
// awaited.
boost::asio::awaitable<Result<VendorJson>> qlm_http_post_form(std::string url, FormPairs pairs,
                                                             DataElementSink each_data_element,
                                                             std::string* body_storage) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"Content-Type", QLM_FORM_CONTENT_TYPE});
  req.body = qlm_form_body(pairs);
  req.https_redirects_only = true;  // the forms carry the password digest and the token
  req.whole_body = true;
  // Lends the caller's buffer to the request. It is handed back only after a successful parse;
  // after a failure the caller must not count on its contents.
  if (body_storage) req.body_storage = std::move(*body_storage);

  auto started = vendor_client().start(std::move(req));
  if (!started) co_return fail(qlm_error("NETWORK", "请求失败: " + started.error()));
  std::unique_ptr<http::Exchange> exchange = std::move(*started);
  auto head = co_await exchange->head();
  if (!head) co_return fail(qlm_error("NETWORK", "请求失败: " + head.error()));
  auto bytes = co_await exchange->read_all();
  if (!bytes) co_return fail(qlm_error("NETWORK", "读取响应失败: " + bytes.error()));
  // Decoded before the status is tested, since the HTTP error quotes the text too.
  std::string text = qlm_decode_body(std::move(*bytes), head->header("Content-Type").value_or(""));
  if (head->status < 200 || head->status > 299) {
    co_return fail(qlm_error("HTTP", "HTTP " + std::to_string(head->status) + "（" +
                                         qlm_first_chars(text, HTTP_BODY_CHARS) + "）"));
  }
  auto parsed = qlm_parse_vendor_json(text, each_data_element);
  if (parsed && body_storage) *body_storage = std::move(text);  // the next page is read into it
  // The text is still whole here, because it is moved away only when the parse succeeded.
  if (!parsed) {
    co_return fail(qlm_error("BAD_JSON", "响应不是 JSON: " + parsed.error() + "；报文开头: " +
                                             qlm_first_chars(text, BAD_JSON_BODY_CHARS)));
  }
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<VendorData>> qlm_envelope_check(std::string url, FormPairs pairs,
                                                             DataElementSink each_data_element,
                                                             std::string* body_storage) {
  auto posted = qlm_http_post_form(std::move(url), std::move(pairs), std::move(each_data_element), body_storage);
  Result<VendorJson> reply = co_await std::move(posted);
  if (!reply) co_return reply.failure();
  Json& v = reply->value;
  // The three pointers stay null when the reply is no object or lacks the member. They point into
  // the reply, which must therefore stay in place until data has been moved out.
  const Json* code = nullptr;
  const Json* msg = nullptr;
  Json* data = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("code"); it != v.end()) code = &*it;
    if (auto it = v.find("msg"); it != v.end()) msg = &*it;
    if (auto it = v.find("data"); it != v.end()) data = &*it;
  }
  if (!qlm_code_is_success(code)) co_return fail(qlm_error(qlm_value_text(code), qlm_value_text(msg)));
  // `data` is moved out, not copied: a listing page holds a thousand boxes.
  const std::int64_t count = qlm_value_int(v, "count");
  VendorData out{data ? std::move(*data) : Json(nullptr), std::move(reply->data_duplicates), count};
  co_return out;
}

boost::asio::awaitable<Result<VendorData>> qlm_api_call(std::string action, Json params) {
  if (!params.is_object()) params = Json::object();
  // The parameters travel as compact JSON text inside one form field. The replace handler swaps
  // invalid UTF-8 for the replacement character, where the default would throw.
  FormPairs pairs{{"type", std::move(action)},
                  {"data", params.dump(-1, ' ', false, Json::error_handler_t::replace)},
                  {"lang", QLM_LANG}};
  auto call = qlm_envelope_check(qlm_vendor_base() + QLM_API_PATH, std::move(pairs));
  co_return co_await std::move(call);
}

}  // namespace vornale
