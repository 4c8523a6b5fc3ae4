/*
 * Opens one streaming request and passes its body to the page block by block. Each chunk read goes
 * through the SseCutter, which keeps an unfinished block until later chunks complete it, and the
 * finished blocks go out on the channel in order. The loop ends at an empty chunk or at the first
 * failure to read, cut or send, and a normal end also flushes what the cutter still holds.
 */
#include "commands/http_proxy/proxy_sse.hpp"

#include "commands/http_proxy/sse_cutter.hpp"
#include "http/http_client.hpp"
#include "support/http_reason.hpp"

namespace vornale {

namespace {

// Setting bit 0x20 folds ASCII case, so "GET" and "gEt" match; anything else, or no method, is
// sent as POST.
bool is_get(const std::optional<std::string>& method) {
  if (!method || method->size() != 3) return false;
  const std::string& m = *method;
  return (m[0] | 0x20) == 'g' && (m[1] | 0x20) == 'e' && (m[2] | 0x20) == 't';
}

Result<void> forward(Channel& channel, const std::vector<std::string>& blocks) {
  for (const auto& b : blocks) {
    if (auto sent = channel.send(Json(b)); !sent) return fail("sse channel send failed: " + sent.error());
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Result<Json>> proxy_sse(SseRequest s, ChannelPtr on_frame) {
  const std::string address = relay_address(s.base_url, s.path);
  if (!relay_scheme_ok(address)) co_return fail("unsupported url: " + address);

  http::Request req;
  req.url = address;
  if (is_get(s.method)) {
    req.method = "GET";
  } else {
    req.method = "POST";
    req.body = s.body ? s.body->dump() : std::string("null");
    req.headers.push_back({"Content-Type", "application/json"});
  }
  for (auto& [name, value] : s.headers) req.headers.push_back({name, value});

  // No overall limit: a stream may stay open as long as the box keeps it open. TCP keep-alive ends it when
  // the box itself is gone.
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail("sse request failed: " + started.error());
  std::unique_ptr<http::Exchange> exchange = std::move(*started);
  auto head = co_await exchange->head();
  if (!head) co_return fail("sse request failed: " + head.error());
  // Refused before the first read, so the body of an error answer is not passed on as events.
  if (head->status < 200 || head->status > 299) co_return fail("sse http status: " + http_status_text(head->status));

  // Lives outside the loop because a block may span several chunks.
  SseCutter cutter;
  std::vector<std::string> blocks;
  for (;;) {
    auto chunk = co_await exchange->read();
    if (!chunk) co_return fail("sse stream read failed: " + chunk.error());
    if (chunk->empty()) break;
    blocks.clear();
    auto cut = cutter.feed(*chunk, blocks);
    // Blocks cut before the limit was hit still go out, in order.
    if (auto sent = forward(*on_frame, blocks); !sent) co_return sent.failure();
    if (!cut) co_return cut.failure();
  }
  if (auto last = cutter.finish()) {
    if (auto sent = forward(*on_frame, {*last}); !sent) co_return sent.failure();
  }
  co_return Json(nullptr);
}

}  // namespace vornale
