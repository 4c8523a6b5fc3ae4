#pragma once
// Background adb warm-up: starts the adb server and opens transports ahead of the streams. Reports nothing.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vornale {

inline constexpr std::size_t ADB_WARM_MAX_TARGETS = 24;

// Keeps the first 24 targets, starts the warm-up task and returns at once.
void adb_warm_spawn(const std::filesystem::path& adb, std::vector<std::string> targets);

// The job itself (blocking): start-server, then "adb connect" for each kept target that contains ":",
// one after another. Exposed for tests.
void adb_warm_job(const std::filesystem::path& adb, const std::vector<std::string>& targets);

}  // namespace vornale
