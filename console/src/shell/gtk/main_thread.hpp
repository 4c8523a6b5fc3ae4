#pragma once
// Work for the GTK main thread, posted from any thread; it runs on a later turn of the loop, never inline,
// so the poster never blocks and never re-enters its caller.
#include <functional>

namespace vornale {

void post_to_main(std::function<void()> work);

}  // namespace vornale
