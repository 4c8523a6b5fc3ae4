#pragma once
// Work for the main thread that must reach the pages in order — scripts for a page (channel messages), command
// answers, events — queued from any thread and handed over in batches: a burst of channel messages (an event
// stream per box, dozens of boxes at once) becomes one evaluation per page instead of one per message, so the page
// runs its reactive updates once per batch, while an answer never overtakes the messages queued before it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vornale {

struct PageWork {
  std::uint64_t window = 0;
  std::uint64_t page = 0;
  std::string script;            // evaluated in the page when `action` is empty
  std::function<void()> action;  // anything else, run in its place in the order
};

class ScriptBatch {
 public:
  // Queues work; true when the caller must schedule a flush (none is pending yet). Any thread.
  bool push_script(std::uint64_t window, std::uint64_t page, std::string script);
  bool push_action(std::function<void()> action);
  // Everything queued so far, in order, consecutive scripts of one page joined into one; the next push schedules
  // a new flush. Each joined script runs on even when one before it throws.
  std::vector<PageWork> take();

 private:
  bool push(PageWork work);

  std::mutex mutex_;
  std::vector<PageWork> queued_;
  bool flush_pending_ = false;
};

}  // namespace vornale
