/*
 * Puts one regular file on the LAN server and keeps its handle in the registry under a new token.
 * The file, the address towards the host and the name are checked in that order before anything is
 * served. The registry entry is what keeps the file served after the call, and erasing it by token
 * lets the handle go.
 */
#include "commands/local_files/serve_local_file.hpp"

#include "commands/cloud_drive/lan_address.hpp"
#include "commands/cloud_drive/lan_file_server.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "support/backup_name.hpp"
#include "support/runtime.hpp"

#include <sys/stat.h>

namespace vornale {

namespace {

// The text must contain "{}": without it find gives npos and replace throws.
std::string fill_one(std::string text, const std::string& value) { return text.replace(text.find("{}"), 2, value); }

}  // namespace

boost::asio::awaitable<Result<OrderedJson>> serve_local_file(ServedFileRegistry& registry, std::string abs_path,
                                                             std::string serve_name, std::string host_ip) {
  const std::string path(trim_unicode_space(abs_path));
  const std::string host(trim_unicode_space(host_ip));
  // Any stat error counts as not regular, so an unreadable path gets the same missing-file text.
  auto is_regular = [&path] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const bool regular = co_await run_blocking(is_regular);
  if (!regular) co_return fail(SERVE_FILE_MISSING_TEXT + path);
  auto probe = [&host] { return lan_address_towards(host); };
  const std::optional<std::string> address = co_await run_blocking(probe);
  if (!address) co_return fail(fill_one(SERVE_NO_ROUTE_TEXT, host));
  // From here on the validated name is used, not the raw argument.
  auto name = validate_backup_name(serve_name);
  if (!name) co_return name.failure();

  auto op = lan_serve_file(path, *name);  // named: no owning temporary inside the co_await
  auto served = co_await std::move(op);
  if (!served) co_return served.failure();
  std::shared_ptr<ServedFile> handle = std::move(*served);
  OrderedJson reply = OrderedJson::object();
  reply["token"] = "srv-" + uuid_hex();
  // The URL and port are read before the handle moves into the registry below.
  reply["url"] = served_file_url(*address, *handle);
  reply["port"] = handle->port();
  {
    auto files = registry.files.lock();
    if (!files) co_return fail(SERVE_REGISTRY_BROKEN_TEXT);  // the handle goes with this frame: nothing stays served
    (**files)[reply["token"].get<std::string>()] = std::move(handle);
  }
  co_return reply;
}

void stop_serving_local_file(ServedFileRegistry& registry, const std::string& token) {
  auto files = registry.files.lock();
  // When the registry can't be locked nothing is withdrawn and the caller isn't told.
  if (!files) return;
  (*files)->erase(std::string(trim_unicode_space(token)));
}

}  // namespace vornale
