#pragma once
// What a push runner shares with its steps (the drive, the task, the page's channel, the task's HTTP client,
// its time limits) and the item updates it makes: each row change takes the store for one statement, on a
// worker, and each change the page should see goes out on the task's channel.
#include "commands/cloud_drive/push_records.hpp"
#include "db/drive_state.hpp"
#include "dispatch/channel.hpp"
#include "dispatch/ordered_reply.hpp"
#include "http/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

// The runner's waits. Tests shorten them.
struct PushTiming {
  std::chrono::milliseconds poll = std::chrono::seconds(1);          // between install-job status polls
  std::chrono::milliseconds settle = std::chrono::seconds(150);      // a job done on paper without a verdict
  std::chrono::milliseconds deadline = std::chrono::seconds(600);    // following one install job
  std::chrono::milliseconds check_pause = std::chrono::seconds(3);   // between device checks
};

struct PushContext {
  std::shared_ptr<DriveState> state;
  std::string task_id;
  ChannelPtr events;  // may be null
  std::shared_ptr<http::Client> client;
  PushTiming timing;
};

// Sends {type: "push_item", taskId, itemId, ...fields}; a failed send is ignored.
void send_push_item_event(const PushContext& c, const std::string& item_id, const OrderedJson& fields);
void send_push_progress(const PushContext& c, const std::string& item_id, std::int64_t transferred);

// The coroutines here take their texts by value: they run at the co_await, after the caller's temporaries died.
// Sets status and error; transferred and note only when given; finished_at on a final status. A broken store
// or a database error skips the update.
boost::asio::awaitable<void> update_push_item(const PushContext& c, std::string item_id, std::string status,
                                              std::optional<std::string> error, std::optional<std::int64_t> transferred,
                                              std::optional<std::string> note);

// Sets the note (skipped on a broken store), then always tells the page.
boost::asio::awaitable<void> set_push_item_note(const PushContext& c, std::string item_id, std::string note);

}  // namespace vornale
