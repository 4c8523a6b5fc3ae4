#pragma once
// Where the pages load the map script and ask the map web service: the built-in addresses, or VORNALE_MAP_BASE
// (both at once) when that is set at start, so a test run can point the pages at a stand-in service.
#include "dispatch/command.hpp"

namespace vornale {

inline constexpr const char* MAP_BASE_ENV = "VORNALE_MAP_BASE";

// {script, web} for a VORNALE_MAP_BASE value (null when unset); a value that is not an http(s) address is ignored.
Json map_bases_for(const char* env);

// The same for this process's environment, read once at the first use.
Json map_bases();

}  // namespace vornale
