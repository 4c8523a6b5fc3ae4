// The viewer relay's command entries: the relay listener, the trace marks of the interface, the device
// sessions (warm-up, listing, close) and the title-bar settings of the per-device windows.
#include "commands/families.hpp"
#include "commands/stream/stream_commands.hpp"
#include "setup/states/relay_state.hpp"
#include "shell/app_context.hpp"
#include "stream/adb/adb_warm.hpp"
#include "stream/relay/relay_listener.hpp"
#include "stream/session/session_manager.hpp"
#include "stream/trace/trace.hpp"

#include <array>

namespace vornale {

namespace {

// Shared by the rows of the command table below.
constexpr std::uint8_t VIEWER_RELAY = 4;

// The relay state is required, but the session manager is not: without an app handle, or without a
// registered manager, relay_start is given a null pointer.
boost::asio::awaitable<Reply> stream_relay_start_entry(Args& a) {
  auto state = a.state<RelayState>("state");
  if (!a.ok()) co_return a.failure();
  std::shared_ptr<SessionManager> manager = a.app() ? a.app()->states().try_get<SessionManager>() : nullptr;
  auto started = relay_start(*state, manager, relay_config());
  if (!started) co_return started.failure();
  co_return Json{{"port", started->port}, {"started", started->started}};
}

// Arguments are read first and checked once with ok(); the values may be dereferenced only after
// that check. The other entries that take arguments follow the same order.
Reply stream_trace_mark_entry(Args& a) {
  auto key = a.get<std::string>("key");
  auto mark = a.get<std::string>("mark");
  auto ms = a.get<std::uint64_t>("ms");
  auto ts = a.get<std::uint64_t>("ts");
  auto info = a.get_optional<std::string>("info");
  if (!a.ok()) return a.failure();
  write_frontend_mark(*key, *mark, *ms, *ts, *info);
  return Json(nullptr);
}

boost::asio::awaitable<Reply> stream_adb_warm_entry(Args& a) {
  auto targets = a.get<std::vector<std::string>>("targets");
  auto manager = a.state<SessionManager>("manager");
  if (!a.ok()) co_return a.failure();
  // Taken before the move below, which gives the list away. The reply therefore counts the targets
  // handed over and says nothing about how warming them went.
  const std::size_t count = targets->size();
  adb_warm_spawn(manager->adb_path(), std::move(*targets));
  co_return Json{{"warmed", count}};
}

boost::asio::awaitable<Reply> stream_sessions_entry(Args& a) {
  auto manager = a.state<SessionManager>("manager");
  if (!a.ok()) co_return a.failure();
  Json sessions = Json::array();
  for (auto& s : manager->list_stream_sessions()) sessions.push_back(std::move(s));
  co_return Json{{"sessions", std::move(sessions)}};
}

// The session key is host and port joined by a colon: "tablet" and "5555" give "tablet:5555". A
// key without a session is no error and replies closed = false.
boost::asio::awaitable<Reply> stream_close_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  auto manager = a.state<SessionManager>("manager");
  if (!a.ok()) co_return a.failure();
  co_return Json{{"closed", stream_close(*manager, *host + ":" + *port)}};
}

// Without an app handle the window list is empty, which gives the reply for no declared windows.
Reply stream_window_chrome_entry(Args& a) {
  return stream_window_chrome(a.app() ? a.app()->declared_windows() : std::vector<AppHandle::DeclaredWindow>{});
}

// Succeeds with null even when there is no app handle to act on.
Reply stream_window_hide_traffic_lights_entry(Args& a) {
  auto label = a.get<std::string>("label");
  if (!a.ok()) return a.failure();
  // The desktop layer hides what the platform lets it; on Linux the window manager keeps the buttons.
  if (a.app()) a.app()->hide_window_buttons(*label);
  return Json(nullptr);
}

// Async rows hold the coroutine entries and sync rows the plain ones, so changing an entry's
// return type means changing its row. The table has static storage, which keeps the span returned
// by stream_commands valid.
constexpr std::array ROWS = {
    async_command("stream_relay_start", VIEWER_RELAY, stream_relay_start_entry),
    sync_command("stream_trace_mark", VIEWER_RELAY, stream_trace_mark_entry),
    async_command("stream_adb_warm", VIEWER_RELAY, stream_adb_warm_entry),
    async_command("stream_sessions", VIEWER_RELAY, stream_sessions_entry),
    async_command("stream_close", VIEWER_RELAY, stream_close_entry),
    sync_command("stream_window_chrome", VIEWER_RELAY, stream_window_chrome_entry),
    sync_command("stream_window_hide_traffic_lights", VIEWER_RELAY, stream_window_hide_traffic_lights_entry),
};

}  // namespace

// The build flag picks one origin or the other, not both: a development build admits the dev
// server's page in place of the packaged one.
RelayConfig relay_config() {
  RelayConfig c;
#ifdef VORNALE_DEV_SERVER
  c.page_origins.emplace_back(DEV_SERVER_ORIGIN);
#else
  c.page_origins.emplace_back(APP_ORIGIN);
#endif
  return c;
}

// The session leaves the manager before it is asked to close, so a lookup during the closing no
// longer finds it, and a repeated call for the same key returns false unless a new session was
// added.
bool stream_close(SessionManager& manager, const std::string& device_key) {
  DeviceSessionPtr removed = manager.remove_session(device_key);
  if (!removed) return false;
  request_session_close(*removed);
  return true;
}

// The first window labelled "main" wins, wherever it stands in the list. With no windows the reply
// has the decorations key alone, so a reader must not count on the other three.
Json stream_window_chrome(const std::vector<AppHandle::DeclaredWindow>& windows) {
  if (windows.empty()) return Json{{"decorations", false}};
  const AppHandle::DeclaredWindow* chosen = &windows.front();
  for (const auto& w : windows) {
    if (w.label == "main") {
      chosen = &w;
      break;
    }
  }
  return Json{{"acceptFirstMouse", chosen->accept_first_mouse},
              {"decorations", chosen->decorations},
              {"hiddenTitle", chosen->hidden_title},
              {"titleBarStyle", chosen->title_bar_style}};
}

std::span<const CommandRow> stream_commands() { return ROWS; }

}  // namespace vornale
