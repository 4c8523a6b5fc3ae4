#pragma once
#include <string>
#include <vector>

namespace zqw {

// The program: binds both ports (exit status 2 when one cannot be bound), starts the accept loops and the
// key-frame ticker and runs housekeeping for ever.
int run_bridge(const std::vector<std::string>& args);

}  // namespace zqw
