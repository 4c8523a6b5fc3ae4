#pragma once
// A push request: checks it, writes the task with one waiting item per file and instance, and hands the items
// to the runner.
#include "commands/cloud_drive/push_item_updates.hpp"
#include "commands/cloud_drive/push_records.hpp"
#include "db/drive_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vornale {

struct PushRequest {
  std::vector<std::string> file_ids;
  std::vector<PushDevice> devices;
  std::string mode;
  std::optional<std::string> target_dir;
};

struct CreatedPushTask {
  std::string id;
  std::vector<PushItem> items;  // files in the order the store gave them, each for every instance in order
};

// Blocking: holds the store while it reads the files and writes the rows, the task and its items in one
// transaction, so a failure leaves none of them.
Result<CreatedPushTask> create_push_task(DriveState& state, const PushRequest& request);

// The runner's waits for tasks started from now on (tests shorten them).
void push_timing_configure(PushTiming timing);
PushTiming push_timing();

}  // namespace vornale
