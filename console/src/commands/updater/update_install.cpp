/*
 * Runs an install from the user's request to the final reply, putting the refusals that disturb
 * nothing first: missing address, open casting sessions, another install, no newer release, a
 * folder that cannot be replaced. Only then is the adb server stopped and the package downloaded,
 * verified and swapped in by SelfUpdater. Nearly all refusals come back as a normal reply with
 * `ok` false and a message for the user.
 */
#include "commands/updater/update_install.hpp"

#include "commands/updater/package_install.hpp"
#include "commands/updater/self_updater.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/updater/update_progress.hpp"
#include "commands/updater/updater_settings.hpp"
#include "support/self_install.hpp"
#include "support/trace_log.hpp"

#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>

namespace vornale {

namespace {

// SelfUpdater applies this to the manifest request and to the package request separately.
constexpr auto UPDATER_TIMEOUT = std::chrono::seconds(900);

// Two windows could both ask to install: the install folder is swapped by one of them only.
std::atomic<bool> install_running{false};

// The exchange succeeds for one caller at a time. `taken` remembers who won, so that a refused
// caller's destructor does not clear the flag under the running install.
struct InstallSlot {
  bool taken = false;
  InstallSlot() {
    bool expected = false;
    taken = install_running.compare_exchange_strong(expected, true);
  }
  ~InstallSlot() {
    if (taken) install_running = false;
  }
};

nlohmann::ordered_json install_reply(bool ok, std::optional<std::string> message) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_download_and_install(InstallHooks hooks, UpdaterHost host,
                                                                                     std::string base_url,
                                                                                     ChannelPtr on_progress) {
  const std::string base = normalize_base_url(base_url);
  if (base.empty()) co_return install_reply(false, "缺少后台地址");
  // A missing hook counts as no sessions.
  if (const std::size_t casting = hooks.casting_sessions ? hooks.casting_sessions() : 0; casting > 0) {
    co_return install_reply(false, "有 " + std::to_string(casting) + " 个投屏会话正在进行，请先关闭投屏再更新");
  }
  // Lives in the coroutine frame, so the slot is held across every wait below and given back on
  // whichever return is taken.
  InstallSlot slot;
  if (!slot.taken) co_return install_reply(false, "安装失败：another update is already being installed");
  const UpdaterSettings settings = hooks.load_settings ? hooks.load_settings() : UpdaterSettings{};
  const std::string manifest = base + "/vornale/app/update/manifest?platform=" + host.platform + "&arch=" + host.arch +
                               "&current_version=" + host.version + "&channel=" + settings.channel +
                               "&uid=" + settings.install_id;
  if (auto parsed = boost::urls::parse_absolute_uri(manifest); !parsed) {
    co_return install_reply(false, "清单地址不合法：" + parsed.error().message());
  }
  // build() makes the same check, but its failure would become an ordinary reply; here a non-https
  // address is returned as a failed Result instead.
  if (auto endpoint = SelfUpdater::check_endpoint(manifest); !endpoint) co_return endpoint.failure();
  auto updater = SelfUpdater::build(host.pubkey, manifest, host.platform + "-" + host.arch, host.version, UPDATER_TIMEOUT);
  if (!updater) co_return install_reply(false, "更新器初始化失败：" + updater.error());

  auto found = co_await updater->check();
  if (!found) {
    trace_log_line("updater_manifest_failed err=" + found.error());
    co_return install_reply(false, "获取更新包失败：" + found.error());
  }
  // `found` holds a Result around an optional: the request worked, but the manifest's version is
  // not newer than the running one.
  if (!*found) co_return install_reply(false, "服务端没有可用的更新包（可能刚被撤回）");
  UpdateRelease release = std::move(**found);

  // An install that cannot happen is no update to make room for: it is refused before the adb server stops, so
  // live streams go on.
  const auto where = install_location();
  // download_and_install() checks the folder again, but by then the adb server would already be
  // stopped. Passing here also means `where` has a value for the call below.
  Result<void> replaceable = where ? check_install_folder(where->folder) : fail("the install location is unknown");
  if (!replaceable) {
    trace_log_line("updater_install_failed err=" + replaceable.error());
    co_return install_reply(false, "安装失败：" + replaceable.error());
  }

  // The adb server goes first, so that it stays stopped whatever happens to the download.
  if (hooks.stop_adb) hooks.stop_adb();
  trace_log_line("updater_install_start from=" + host.version + " to=" + release.version);

  // Shared because std::function copies its callable: each copy of the sink then adds to the same
  // running progress.
  auto progress = std::make_shared<DownloadProgress>();
  ChunkSink sink = [progress, on_progress](std::size_t length, std::optional<std::uint64_t> total) {
    // Counted even when there is no channel to send to; the result of a send is dropped, so a
    // failed one does not stop the download.
    auto message = progress->add(length, total);
    if (on_progress) (void)on_progress->send(message);
  };
  auto op = updater->download_and_install(std::move(release), where->folder, std::move(sink));
  Result<void> installed = co_await std::move(op);
  if (!installed) {
    trace_log_line("updater_install_failed err=" + installed.error());
    co_return install_reply(false, "安装失败：" + installed.error());
  }
  co_return install_reply(true, std::nullopt);
}

}  // namespace vornale
