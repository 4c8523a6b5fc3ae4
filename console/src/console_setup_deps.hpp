#pragma once
// The console's start-up steps as the setup hook takes them: where adb and the screen server are, the session
// manager, the background loops and the main database's upkeep.
#include "setup/setup_hook.hpp"

namespace vornale {

SetupDeps console_setup_deps();

}  // namespace vornale
