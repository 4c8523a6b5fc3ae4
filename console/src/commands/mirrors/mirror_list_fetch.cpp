/*
 * Fetches the vendor's image list with one GET and gives it back as a filtered, sorted JSON array.
 * The steps run strictly in order (start, head, body, decode, filter), and the first that fails
 * ends the coroutine with a text naming its stage. The coroutine owns the exchange until the body
 * has been read.
 */
#include "commands/mirrors/mirror_list_fetch.hpp"

#include "commands/mirrors/vendor_http_base.hpp"
#include "http/curl_driver.hpp"
#include "http/http_client.hpp"
#include "support/http_reason.hpp"

namespace vornale {

namespace {

// Used for refused replies: 404 gives "404 Not Found", and a code with an empty phrase gets a
// placeholder after the number.
std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace

boost::asio::awaitable<Result<OrderedJson>> list_android_mirrors(MirrorFilter filter) {
  if (auto driver = http::Driver::get(); !driver) co_return fail("create http client failed: " + driver.error());
  http::Request req;
  req.url = vendor_http_base() + MIRROR_LIST_PATH;
  req.headers.push_back({"User-Agent", MIRROR_USER_AGENT});
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(MIRROR_LIST_TIMEOUT);
  req.proxy = http::Proxy::SYSTEM;
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail("request mirror list failed: " + started.error());
  std::unique_ptr<http::Exchange> x = std::move(*started);
  Result<http::ResponseHead> head = co_await x->head();
  if (!head) co_return fail("request mirror list failed: " + head.error());
  if (head->status < 200 || head->status > 299) co_return fail("mirror list http status: " + status_text(head->status));
  Result<std::string> body = co_await x->read_all();
  if (!body) co_return fail("decode mirror list failed: " + body.error());
  std::vector<AndroidMirror> mirrors;
  if (auto error = decode_mirror_list(*body, mirrors)) {
    // undecodable picks the prefix, so a body that could not be parsed reads differently from a
    // parsed one whose code refuses.
    co_return fail((error->undecodable ? "decode mirror list failed: " : "mirror list returned: ") + error->text);
  }
  co_return mirrors_json(std::move(mirrors), filter);
}

}  // namespace vornale
