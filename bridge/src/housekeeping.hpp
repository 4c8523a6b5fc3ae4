#pragma once
// Once a second: recycle a session that has had no client for the keep-warm window, and notice a server
// process that exited by itself.
#include "bridge_state.hpp"

namespace zqw {

// One round (the loop sleeps 1 s before each).
void housekeeping_round(BridgeState& s);
[[noreturn]] void housekeeping_loop(BridgeState& s);

}  // namespace zqw
