#pragma once
// Commands that exist only in the end-to-end test's console, never in the shipped one.
#include "dispatch/invoke.hpp"

namespace vornale::e2e {

// Takes the test commands, then falls through to the console's own table.
bool dispatch_with_test_commands(Invoke&& invoke);

}  // namespace vornale::e2e
