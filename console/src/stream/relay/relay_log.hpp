#pragma once
// The relay's standard-error lines. Device keys and request targets come from a viewer's query: every control
// character of a line is escaped as the trace lines do, so a value can never end a line or forge another.
#include <string_view>

namespace vornale {

// Writes the line, escaped, and a line feed.
void relay_log(std::string_view line);

}  // namespace vornale
