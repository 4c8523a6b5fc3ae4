/*
 * Collects scripts and actions from any thread until take() drains them in order, joining
 * neighbouring scripts for the same page into one.
 */
#include "shell/script_batch.hpp"

#include <utility>

namespace vornale {

namespace {
// One queued script inside a batch: a throw stops only itself.
std::string guarded(const std::string& script) { return "try{" + script + "\n}catch(e){console.error(e)}\n"; }
}  // namespace

bool ScriptBatch::push(PageWork work) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(work));
  // Only the push that finds no flush pending returns true, telling its caller that a take() is
  // due.
  if (flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

bool ScriptBatch::push_script(std::uint64_t window, std::uint64_t page, std::string script) {
  return push({window, page, std::move(script), {}});
}

bool ScriptBatch::push_action(std::function<void()> action) { return push({0, 0, {}, std::move(action)}); }

std::vector<PageWork> ScriptBatch::take() {
  std::vector<PageWork> queued;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short, and clearing the flag under the same lock makes the next push
    // ask for a new flush.
    queued.swap(queued_);
    flush_pending_ = false;
  }
  std::vector<PageWork> out;
  std::size_t run = 0;  // scripts joined into the last entry of out
  for (auto& w : queued) {
    const bool joins = !w.action && !out.empty() && !out.back().action && out.back().window == w.window &&
                       out.back().page == w.page;
    if (joins) {
      // A lone script stays unwrapped; the first is guarded once a second joins it, and not again
      // for a third.
      if (run == 1) out.back().script = guarded(out.back().script);
      out.back().script += guarded(w.script);
      run += 1;
    } else {
      out.push_back(std::move(w));
      run = 1;
    }
  }
  return out;
}

}  // namespace vornale
