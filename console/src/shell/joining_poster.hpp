#pragma once
// Work posted to one thread, in the order posted, where runs of texts are joined: a text posted under a key joins
// the text posted just before it under the same key, as long as nothing else was posted in between and the thread
// has not taken that text yet. The joined texts are handed over in one call. Sixty event streams to one page
// then cost the page one script run per turn of the loop instead of one per frame, and nothing changes place
// relative to the answers and events posted between them.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vornale {

class JoiningPoster {
 public:
  using Work = std::function<void()>;
  // Queues work for the thread (in order, never inline).
  using Schedule = std::function<void(Work)>;

  JoiningPoster(Schedule schedule, std::size_t max_joined_bytes);

  void post(Work work);
  // `take` receives the joined texts; a text that joins others is handed to the first one's `take`.
  void post_text(std::string key, std::string text, std::function<void(std::string)> take);

 private:
  struct Batch {
    std::string key;
    std::string text;  // guarded by the state's mutex until taken
    std::function<void(std::string)> take;
    bool taken = false;
  };
  struct State {
    std::mutex mutex;
    std::shared_ptr<Batch> open;  // the last thing posted, while it is a batch of texts
  };

  Schedule schedule_;
  std::size_t max_joined_bytes_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vornale
