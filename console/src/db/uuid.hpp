#pragma once
// Random version-4 UUIDs from the operating system's random source, lower-case and hyphenated (36 characters).
#include <string>

namespace vornale {

std::string uuid_v4();

}  // namespace vornale
