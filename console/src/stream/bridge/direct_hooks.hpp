#pragma once
// Direct mode's steps for the connection attempt: the device bridge's readiness (probe, bootstrap, ping), the
// connection to its two ports, and the self-heal that restarts a dead bridge while an adb mode stands in for it.
#include "stream/session/connect_fallback.hpp"

#include <memory>

namespace vornale {

std::shared_ptr<const DirectHooks> make_direct_hooks();

}  // namespace vornale
