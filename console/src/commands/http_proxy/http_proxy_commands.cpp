// The relays' command entries: each reads its arguments, then calls its handler.
#include "commands/families.hpp"
#include "commands/http_proxy/map_bases.hpp"
#include "commands/http_proxy/proxy_http.hpp"
#include "commands/http_proxy/proxy_sse.hpp"
#include "commands/http_proxy/upload_endpoint.hpp"
#include "commands/local_files/local_file_staging.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t ACCOUNTS_AND_SERVICES = 11;

boost::asio::awaitable<Reply> proxy_http_entry(Args& a) {
  auto request = a.get<ProxyRequest>("request");
  if (!a.ok()) co_return a.failure();
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = proxy_http(std::move(*request));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Reply> proxy_sse_entry(Args& a) {
  auto request = a.get<SseRequest>("request");
  auto on_frame = a.channel("onFrame");
  if (!a.ok()) co_return a.failure();
  auto op = proxy_sse(std::move(*request), std::move(on_frame));
  co_return co_await std::move(op);
}

Reply map_bases_entry(Args&) { return map_bases(); }

Reply instance_upload_endpoint_entry(Args&) {
  // The user's own staging folder, as the drive's local uploads use: the shared temporary folder would let
  // another account make the folder first and swap a staged file.
  auto endpoint = upload_endpoint(staging_folder());
  if (!endpoint) return endpoint.failure();
  return Json{{"base", endpoint->base}, {"token", endpoint->token}};
}

constexpr std::array ROWS = {
    sync_command("map_bases", ACCOUNTS_AND_SERVICES, map_bases_entry),
    async_command("proxy_http", ACCOUNTS_AND_SERVICES, proxy_http_entry),
    async_command("proxy_sse", ACCOUNTS_AND_SERVICES, proxy_sse_entry),
    sync_command("instance_upload_endpoint", ACCOUNTS_AND_SERVICES, instance_upload_endpoint_entry),
};

}  // namespace

std::span<const CommandRow> http_proxy_commands() { return ROWS; }

}  // namespace vornale
