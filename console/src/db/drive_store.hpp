#pragma once
// The cloud drive's own database and folder: <root>/drive.sqlite3 (WAL), <root>/files, <root>/thumbs.
// Every opening creates what is missing, migrates, removes rows of system junk files and seeds the catalogue.
#include "db/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornale {

inline constexpr const char* DRIVE_DB_FILE = "drive.sqlite3";

struct DriveStore {
  std::filesystem::path root;  // exactly as passed to drive_store_open, not made canonical
  sqlite::Connection db;       // owned; dropping the store closes it
};

// Blocking. The failure text is the plain file-system or SQLite error, no prefix.
Result<DriveStore> drive_store_open(const std::filesystem::path& root);

// Names of files that operating systems leave behind (".xyz", Thumbs.db, desktop.ini, "Icon\r", ...).
bool is_system_junk_file_name(std::string_view name);

// The lower-case extension of a file name ("tar.gz" for .tar.gz names), empty when there is none.
std::string drive_file_ext(std::string_view name);

struct DriveCategory {
  std::string category;
  std::optional<std::string> mime;
};
// The category and MIME type of an extension from the rules table ("other" without a rule).
Result<DriveCategory> drive_classify_ext(sqlite::Connection& db, std::string_view ext);

// "<category>/<YYYY>/<MM>" of now in local time, from the database's own clock.
Result<std::string> drive_month_folder(sqlite::Connection& db, std::string_view category);

// Local "YYYY-MM-DD HH:MM:SS" of a Unix time; none below 1.
Result<std::optional<std::string>> drive_local_time_text(std::int64_t seconds);

}  // namespace vornale
