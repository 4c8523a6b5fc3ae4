// Keyboard input's command entries: each reads its arguments (the calling window's label comes from the
// dispatcher, never from the arguments) and its states, then calls its handler.
#include "commands/families.hpp"
#include "ime/ime_deploy.hpp"
#include "ime/ime_input.hpp"
#include "ime/ime_release.hpp"
#include "ime/ime_restore.hpp"
#include "ime/ime_status_command.hpp"

#include <array>

namespace vornale {

namespace {

using boost::asio::awaitable;

// Every row in ROWS below carries this one value, so the whole family is changed here at once.
constexpr std::uint8_t KEYBOARD_INPUT = 5;

// Wraps the text as an ImeInput and hands it to ime_fan_out. The key and clear entries end in the
// same call, so the three differ only in the input they build and in where the device list comes
// from.
awaitable<Reply> ime_send_text_many_entry(Args& a) {
  auto devices = a.get<std::vector<std::string>>("devices");
  auto text = a.get<std::string>("text");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  // The reads above don't return on a bad argument. This one check covers them all, so every
  // dereference and move of a value has to stay below it.
  if (!a.ok()) co_return a.failure();
  ImeInput input = ImeText{std::move(*text)};
  co_return co_await ime_fan_out(*a.app(), *sessions, a.window_label(), std::move(*session_id), std::move(*devices),
                                 std::move(input));
}

// Sends one key event to several devices; the three integers travel together in an ImeKey.
awaitable<Reply> ime_send_key_entry(Args& a) {
  auto devices = a.get<std::vector<std::string>>("devices");
  auto keycode = a.get<std::int32_t>("keycode");
  auto action = a.get<std::int32_t>("action");
  auto metastate = a.get<std::int32_t>("metastate");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  if (!a.ok()) co_return a.failure();
  // Checked before the fan-out starts, so a keycode and action pair that is_valid_ime_key rejects
  // reaches no device. The metastate takes no part in the check and is passed on as it came.
  if (!is_valid_ime_key(*keycode, *action)) co_return fail(KEY_INVALID_TEXT);
  ImeInput input = ImeKey{*keycode, *action, *metastate};
  co_return co_await ime_fan_out(*a.app(), *sessions, a.window_label(), std::move(*session_id), std::move(*devices),
                                 std::move(input));
}

// Clears on a single device, yet goes through ime_fan_out with a list of one instead of having a
// handler of its own.
awaitable<Reply> ime_clear_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  if (!a.ok()) co_return a.failure();
  // The fan-out takes devices as "host:port" texts, so host "box" and port "5555" become the
  // single entry "box:5555".
  std::vector<std::string> devices{*host + ":" + *port};
  ImeInput input = ImeClear{};
  co_return co_await ime_fan_out(*a.app(), *sessions, a.window_label(), std::move(*session_id), std::move(devices),
                                 std::move(input));
}

// The single-device form of sending text. Unlike the clear entry it doesn't join host and port for
// the fan-out but passes them separately to ime_send_text.
awaitable<Reply> ime_send_text_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  auto text = a.get<std::string>("text");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  if (!a.ok()) co_return a.failure();
  co_return co_await ime_send_text(*a.app(), *sessions, a.window_label(), std::move(*host), std::move(*port),
                                   std::move(*text), std::move(*session_id));
}

// Needs no ImeSessions state: the handler gets the application, the calling window's label and the
// session id.
awaitable<Reply> ime_release_session_entry(Args& a) {
  auto session_id = a.get<std::string>("sessionId");
  if (!a.ok()) co_return a.failure();
  co_return co_await ime_release_session(*a.app(), a.window_label(), std::move(*session_id));
}

awaitable<Reply> ime_restore_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  // An optional argument has two layers: the outer one is covered by a.ok(), the inner one says
  // whether a value was given. The call below unwraps only the outer layer, so ime_restore itself
  // sees a missing "previous".
  auto previous = a.get_optional<std::string>("previous");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  if (!a.ok()) co_return a.failure();
  co_return co_await ime_restore(*a.app(), *sessions, a.window_label(), std::move(*host), std::move(*port),
                                 std::move(*previous), std::move(*session_id));
}

// Hands over to ime_deploy with the install flag settled, so the handler gets a plain bool and
// never an optional.
awaitable<Reply> ime_deploy_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  // Left out, this counts as false through value_or below, so an install is forced only when the
  // page asks for it.
  auto force = a.get_optional<bool>("forceInstall");
  auto session_id = a.get<std::string>("sessionId");
  auto sessions = a.state<ImeSessions>("sessions");
  if (!a.ok()) co_return a.failure();
  co_return co_await ime_deploy(*a.app(), *sessions, a.window_label(), std::move(*host), std::move(*port),
                                force->value_or(false), std::move(*session_id));
}

// The one entry that passes neither a session id nor the window's label: a status query depends on
// the device address alone.
awaitable<Reply> ime_status_entry(Args& a) {
  auto host = a.get<std::string>("adbHost");
  auto port = a.get<std::string>("adbPort");
  if (!a.ok()) co_return a.failure();
  co_return co_await ime_status(*a.app(), std::move(*host), std::move(*port));
}

// Ties each command name to its entry. An entry that is not listed here can't be reached, since
// the entries are local to this file.
constexpr std::array ROWS = {
    async_command("ime_send_text_many", KEYBOARD_INPUT, ime_send_text_many_entry),
    async_command("ime_send_key", KEYBOARD_INPUT, ime_send_key_entry),
    async_command("ime_clear", KEYBOARD_INPUT, ime_clear_entry),
    async_command("ime_send_text", KEYBOARD_INPUT, ime_send_text_entry),
    async_command("ime_release_session", KEYBOARD_INPUT, ime_release_session_entry),
    async_command("ime_restore", KEYBOARD_INPUT, ime_restore_entry),
    async_command("ime_deploy", KEYBOARD_INPUT, ime_deploy_entry),
    async_command("ime_status", KEYBOARD_INPUT, ime_status_entry),
};

}  // namespace

// The span points into ROWS, which has static storage, so it stays valid for the whole run.
std::span<const CommandRow> ime_commands() { return ROWS; }

}  // namespace vornale
