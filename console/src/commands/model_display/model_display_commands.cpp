// Command entries of phone-model packs: importing a pack into a box and reading a model's screen.
#include "commands/families.hpp"
#include "commands/model_display/model_pack.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t BOX_DIRECTORY = 6;

boost::asio::awaitable<Reply> model_pack_import_entry(Args& a) {
  auto ip = a.get<std::string>("hostIp");
  auto port = a.get<std::uint16_t>("hostPort");
  auto path = a.get<std::string>("zipPath");
  if (!a.ok()) co_return a.failure();
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = model_pack_import(std::move(*ip), *port, std::move(*path));
  auto answer = co_await std::move(op);
  if (!answer) co_return answer.failure();
  co_return Json(std::move(*answer));
}

boost::asio::awaitable<Reply> model_display_get_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto ip = a.get<std::string>("hostIp");
  auto port = a.get<std::uint16_t>("hostPort");
  auto pkg = a.get<std::string>("pkgName");
  auto refresh = a.get_optional<bool>("refresh");
  if (!a.ok()) co_return a.failure();
  auto op = model_display_get(std::move(db), std::move(*ip), *port, std::move(*pkg), refresh->value_or(false));
  co_return co_await std::move(op);
}

constexpr std::array ROWS = {
    async_command("model_pack_import", BOX_DIRECTORY, model_pack_import_entry),
    async_command("model_display_get", BOX_DIRECTORY, model_display_get_entry),
};

}  // namespace

std::span<const CommandRow> model_display_commands() { return ROWS; }

}  // namespace vornale
