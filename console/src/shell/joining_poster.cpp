/*
 * Schedules work in posting order and lets neighbouring texts share one scheduled call.
 * state_->open is the batch that may still grow: post clears it, post_text extends or replaces it,
 * and the scheduled lambda marks it taken.
 */
#include "shell/joining_poster.hpp"

#include <utility>

namespace vornale {

JoiningPoster::JoiningPoster(Schedule schedule, std::size_t max_joined_bytes)
    : schedule_(std::move(schedule)), max_joined_bytes_(max_joined_bytes) {}

void JoiningPoster::post(Work work) {
  // Scheduled under the lock, so a text posted afterwards on any thread cannot overtake this work.
  std::lock_guard lock(state_->mutex);
  state_->open.reset();
  schedule_(std::move(work));
}

void JoiningPoster::post_text(std::string key, std::string text, std::function<void(std::string)> take) {
  std::lock_guard lock(state_->mutex);
  auto& open = state_->open;
  // The limit governs joining only; a single longer text still gets its own batch.
  if (open && !open->taken && open->key == key && open->text.size() + text.size() <= max_joined_bytes_) {
    open->text += text;
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->key = std::move(key);
  batch->text = std::move(text);
  batch->take = std::move(take);
  open = batch;
  schedule_([state = state_, batch] {
    std::string joined;
    {
      std::lock_guard taking(state->mutex);
      batch->taken = true;
      joined = std::move(batch->text);
    }
    // Called after the lock is released, so take may itself post without deadlocking.
    batch->take(std::move(joined));
  });
}

}  // namespace vornale
