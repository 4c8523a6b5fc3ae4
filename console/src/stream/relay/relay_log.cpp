/*
 * Adds the line feed after escaping, so it stays real, and writes everything in one call.
 */
#include "stream/relay/relay_log.hpp"

#include "stream/trace/trace.hpp"

#include <cstdio>
#include <string>

namespace vornale {

void relay_log(std::string_view line) {
  const std::string out = trace_escape_controls(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace vornale
