#include "e2e_commands.hpp"

#include "dispatch/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

namespace vornale::e2e {

namespace {

using nlohmann::json;

// Echoes its arguments back.
Reply echo_body(Args& a) {
  auto text = a.get<std::string>("text");
  if (!a.ok()) return a.failure();
  return Json{{"echo", *text}, {"window", a.window_label()}};
}

// Fails with a coded error, the way domain errors reach pages.
Reply fail_body(Args&) { return fail("E2E|故意失败"); }

// Emits an event to every window.
Reply broadcast_body(Args& a) {
  auto payload = a.get<Json>("payload");
  if (!a.ok()) return a.failure();
  a.app()->emit("e2e-broadcast", *payload);
  return Json(nullptr);
}

// Grants a folder to the asset file-source URL.
Reply allow_asset_body(Args& a) {
  auto dir = a.get<std::string>("dir");
  if (!a.ok()) return a.failure();
  if (auto allowed = a.app()->allow_asset_directory(*dir); !allowed) return allowed.failure();
  return Json(nullptr);
}

// Answers after "ms" milliseconds (from a worker), the way a slow command over many records answers late;
// "text" comes back in the answer, so a large or non-ASCII answer can be checked as well.
Reply answer_late_body(Args& a) {
  auto ms = a.get<std::int64_t>("ms");
  auto text = a.get<std::string>("text");
  if (!a.ok()) return a.failure();
  std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  return Json{{"late", *text}};
}

// A channel kept past its call, to send on after the page that made it is gone.
std::mutex held_mutex;
ChannelPtr held_channel;

Reply hold_channel_body(Args& a) {
  auto channel = a.channel("onEvent");
  if (!a.ok()) return a.failure();
  std::lock_guard lock(held_mutex);
  held_channel = channel;
  return Json(nullptr);
}

Reply send_held_body(Args&) {
  std::lock_guard lock(held_mutex);
  if (!held_channel) return fail("no channel held");
  auto sent = held_channel->send(Json{{"late", true}});
  held_channel.reset();
  if (!sent) return fail(sent.error());
  return Json("sent");
}

const CommandRow ROWS[] = {
    sync_command("e2e_hold_channel", 0, hold_channel_body),
    sync_command("e2e_send_on_held", 0, send_held_body),
    sync_command("e2e_echo", 0, echo_body),
    worker_sync_command("e2e_answer_late", 0, answer_late_body),
    sync_command("e2e_fail_coded", 0, fail_body),
    sync_command("e2e_broadcast", 0, broadcast_body),
    sync_command("e2e_allow_asset", 0, allow_asset_body),
};

const Dispatcher& test_dispatcher() {
  static const Dispatcher d(std::vector<CommandRow>(std::begin(ROWS), std::end(ROWS)));
  return d;
}

// Sends the messages of the "onEvent" channel in the order given by "order" (a permutation of 0..n-1), then
// the end marker: the page must still hand them over by index.
bool channel_shuffle(Invoke& invoke) {
  const json body = json::parse(invoke.body, nullptr, false);
  const std::string prefix = "__CHANNEL__:";
  if (!body.is_object() || !body.contains("onEvent") || !body["onEvent"].is_string() || !body.contains("order")) {
    invoke.responder->reject("e2e_channel_shuffle: bad arguments");
    return true;
  }
  const std::string channel = body["onEvent"].get<std::string>();
  std::uint32_t id = 0;
  if (channel.rfind(prefix, 0) != 0 ||
      std::from_chars(channel.data() + prefix.size(), channel.data() + channel.size(), id).ec != std::errc()) {
    invoke.responder->reject("e2e_channel_shuffle: bad channel");
    return true;
  }
  std::uint64_t count = 0;
  for (const json& index : body["order"]) {
    const auto i = index.get<std::uint64_t>();
    invoke.channels->deliver(id, i, json{{"index", i}}.dump());
    ++count;
  }
  invoke.channels->end(id, count);
  invoke.responder->resolve(json(count).dump());
  return true;
}

}  // namespace

bool dispatch_with_test_commands(Invoke&& invoke) {
  if (invoke.command == "e2e_channel_shuffle") return channel_shuffle(invoke);
  if (test_dispatcher().find(invoke.command)) return test_dispatcher().dispatch(std::move(invoke));
  return dispatch_command(std::move(invoke));
}

}  // namespace vornale::e2e
