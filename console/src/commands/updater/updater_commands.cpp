// Command entries of the console's self-update: its settings, the check, the download and install, the
// restart into the installed version and the release notes.
#include "commands/auth/member_base.hpp"
#include "commands/families.hpp"
#include "commands/updater/update_changelog.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/updater/update_install.hpp"
#include "commands/updater/updater_settings.hpp"
#include "dispatch/ordered_reply.hpp"
#include "shell/run_event.hpp"
#include "stream/adb/adb_locate.hpp"
#include "stream/session/session_manager.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t APP_SHELL = 1;

// The pages pass the release service's fixed base, which is the member service's built-in base: like the
// member requests, those go where the console's member base points (VORNALE_MEMBER_BASE in test runs), so a
// test console never looks the built-in host up. Any other base is used as given.
std::string release_base(std::string page_base) {
  if (normalize_base_url(page_base) == normalize_base_url(VORNALE_MEMBER_BASE_DEFAULT)) return member_base();
  return page_base;
}

// The settings of a database whose state is not registered read like those of a broken lock.
std::shared_ptr<AliasDb> main_db(Args& a) { return a.app() ? a.app()->states().try_get<AliasDb>() : nullptr; }

Reply updater_state_entry(Args& a) {
  auto db = main_db(a);
  return ordered_reply(updater_settings_json(db ? updater_state_load(*db) : UpdaterSettings{}));
}

Reply updater_set_skipped_entry(Args& a) {
  auto version = a.get_optional<std::string>("version");
  if (!a.ok()) return a.failure();
  if (auto db = main_db(a)) updater_set_skipped(*db, *version);
  return Json(nullptr);
}

Reply updater_set_channel_entry(Args& a) {
  auto channel = a.get<std::string>("channel");
  if (!a.ok()) return a.failure();
  if (auto db = main_db(a)) updater_set_channel(*db, *channel);
  return Json(nullptr);
}

Reply updater_restart_entry(Args& a) {
  if (a.app()) a.app()->request_exit(RESTART_EXIT_CODE);
  return Json(nullptr);
}

// Live device sessions watched by at least one viewer.
std::size_t count_casting_sessions(AppHandle* app) {
  auto sessions = app ? app->states().try_get<SessionManager>() : nullptr;
  if (!sessions) return 0;
  std::size_t n = 0;
  for (const auto& record : sessions->list_stream_sessions()) {
    auto it = record.find("viewers");
    if (it == record.end()) continue;
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 0
                                 : it->is_number_integer() && it->get<std::int64_t>() > 0) {
      ++n;
    }
  }
  return n;
}

Reply updater_busy_state_entry(Args& a) {
  const std::size_t n = count_casting_sessions(a.app());
  OrderedJson j;
  j["streaming"] = n;
  j["detail"] = n > 0 ? "有 " + std::to_string(n) + " 个投屏会话正在进行，更新后需要重启客户端" : std::string();
  return ordered_reply(j);
}

boost::asio::awaitable<Reply> updater_check_entry(Args& a) {
  auto base = a.get<std::string>("baseUrl");
  auto force = a.get<bool>("force");
  auto host = a.state<UpdaterHost>("updater");
  if (!a.ok()) co_return a.failure();
  auto op = updater_check(main_db(a), *host, release_base(std::move(*base)), *force, {});
  auto reply = co_await std::move(op);
  co_return ordered_reply(reply);
}

boost::asio::awaitable<Reply> updater_download_and_install_entry(Args& a) {
  auto base = a.get<std::string>("baseUrl");
  auto progress = a.channel("onProgress");
  auto host = a.state<UpdaterHost>("updater");
  if (!a.ok()) co_return a.failure();
  AppHandle* app = a.app();
  InstallHooks hooks;
  hooks.casting_sessions = [app] { return count_casting_sessions(app); };
  hooks.load_settings = [db = main_db(a)] { return db ? updater_state_load(*db) : UpdaterSettings{}; };
  hooks.stop_adb = [app] { adb_stop_for_swap(app ? app->resource_dir() : std::nullopt, "before-update-install", true); };
  auto op = updater_download_and_install(std::move(hooks), *host, release_base(std::move(*base)), std::move(progress));
  auto reply = co_await std::move(op);
  if (!reply) co_return reply.failure();
  co_return ordered_reply(*reply);
}

boost::asio::awaitable<Reply> updater_changelog_entry(Args& a) {
  auto base = a.get<std::string>("baseUrl");
  auto platform = a.get_optional<std::string>("platform");
  auto channel = a.get_optional<std::string>("channel");
  auto limit = a.get_optional<std::int64_t>("limit");
  auto host = a.state<UpdaterHost>("updater");
  if (!a.ok()) co_return a.failure();
  ChangelogQuery q{release_base(std::move(*base)), std::move(*platform), std::move(*channel), *limit};
  auto op = updater_changelog(std::move(q), host->platform);
  auto reply = co_await std::move(op);
  if (!reply) co_return reply.failure();
  co_return ordered_reply(*reply);
}

constexpr std::array ROWS = {
    sync_command("updater_state", APP_SHELL, updater_state_entry),
    sync_command("updater_set_skipped", APP_SHELL, updater_set_skipped_entry),
    sync_command("updater_set_channel", APP_SHELL, updater_set_channel_entry),
    sync_command("updater_restart", APP_SHELL, updater_restart_entry),
    sync_command("updater_busy_state", APP_SHELL, updater_busy_state_entry),
    async_command("updater_check", APP_SHELL, updater_check_entry),
    async_command("updater_download_and_install", APP_SHELL, updater_download_and_install_entry),
    async_command("updater_changelog", APP_SHELL, updater_changelog_entry),
};

}  // namespace

std::span<const CommandRow> updater_commands() { return ROWS; }

}  // namespace vornale
