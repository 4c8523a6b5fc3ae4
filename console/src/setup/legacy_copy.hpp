#pragma once
// Carries the main database of an earlier installation over, once, when this installation has none yet.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vornale {

// Copies one file, replacing the target; returns the error text or nothing (replaceable in tests).
using LegacyFileCopy =
    std::function<std::optional<std::string>(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::optional<std::string> legacy_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// When the application-data folder has no main database and the legacy folder has one, copies the "-wal"
// and "-shm" companions first and the database last. A failed copy removes this run's copies and writes
// one line to `diag`; start-up goes on either way.
void copy_legacy_database(const std::filesystem::path& app_data_dir,
                          const std::optional<std::filesystem::path>& legacy_dir, std::ostream& diag,
                          const LegacyFileCopy& copy_file = legacy_copy_file);

}  // namespace vornale
