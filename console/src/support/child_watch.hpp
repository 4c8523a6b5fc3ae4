#pragma once
// Looks at this process's running children through /proc, without waiting on (reaping) any of them: the
// owners of the children keep doing that.
#include <chrono>
#include <string_view>

namespace vornale {

// Whether a child of this process whose command name is `name` is still running (zombies do not count).
bool has_running_child_named(std::string_view name);

// Waits until no such child runs, at most `limit`; returns whether none runs.
bool wait_for_children_named(std::string_view name, std::chrono::milliseconds limit);

}  // namespace vornale
