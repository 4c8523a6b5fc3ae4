#pragma once
// Finding the adb executable (the ADB environment variable, else the resource folder) and stopping the adb
// server when the console exits or replaces itself.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vornale {

inline constexpr const char* ADB_ENV = "ADB";

// <resource dir>/resources/scrcpy-v4.1 when it is a directory.
std::optional<std::filesystem::path> scrcpy_resource_dir(const std::optional<std::filesystem::path>& resource_dir);

// $ADB when it is valid UTF-8 naming a regular file (returned unchanged), else <scrcpy dir>/adb when that is a
// regular file. The resource folder given is remembered for adb_stop_for_swap.
std::optional<std::filesystem::path> locate_adb(const std::optional<std::filesystem::path>& resource_dir);

// Starts "adb kill-server" without waiting (stdio inherited, child released) and writes the line
// "adb_stop_for_swap reason={} hard={}" to the trace log, also when no adb was found.
void adb_stop_for_swap(const std::optional<std::filesystem::path>& resource_dir, std::string_view reason, bool hard);
// The same with the resource folder last given to locate_adb.
void adb_stop_for_swap(std::string_view reason, bool hard);

}  // namespace vornale
