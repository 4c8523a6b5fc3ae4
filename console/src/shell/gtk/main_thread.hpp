#pragma once
// Work for the GTK main thread, posted from any thread; it runs on a later turn of the loop, never inline,
// so the poster never blocks and never re-enters its caller. Everything posted runs in the order posted.
#include <functional>
#include <string>

namespace vornale {

void post_to_main(std::function<void()> work);

// Text for the main thread: texts posted one after another under the same key, with nothing else posted in
// between, reach `take` joined, in one call (see JoiningPoster).
void post_text_to_main(std::string key, std::string text, std::function<void(std::string)> take);

}  // namespace vornale
