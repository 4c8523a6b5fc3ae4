#pragma once
// Random version-4 UUIDs from the operating system's random source, lower-case and hyphenated (36 characters).
#include <string>

namespace vornale {

std::string uuid_v4();
// The same, written as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_hex();

}  // namespace vornale
