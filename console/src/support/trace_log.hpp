#pragma once
// The stream trace log: diagnostic lines of the stream path, adb tooling and updater, written to standard
// error and, once opened, appended unbuffered to "stream-trace.log".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vornale {

inline constexpr std::uintmax_t TRACE_LOG_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr const char* TRACE_LOG_FILE = "stream-trace.log";
// Where a log that passes its limit during a run goes (replacing an earlier one), so the lines just before an
// incident survive the rollover.
inline constexpr const char* TRACE_LOG_ROLLED_FILE = "stream-trace.log.1";
inline constexpr const char* TRACE_DIR_ENV = "VORNALE_STREAM_TRACE_DIR";

// The folder the log goes to: $VORNALE_STREAM_TRACE_DIR, else <app data>/logs.
std::filesystem::path trace_log_dir(const std::filesystem::path& app_data_dir);

// Opens (or reopens) the log; a log larger than 4 MiB is deleted first. Without an application-data folder,
// or when the folder cannot be created or the file opened, the log stays closed. Never fails.
void trace_log_open(const std::optional<std::filesystem::path>& app_data_dir);

// Writes one line (the writer adds "\n" and nothing else). Once the open log is over 4 MiB, the line first rolls
// it over to stream-trace.log.1 and starts a new log. Never fails towards its caller.
void trace_log_line(std::string_view line);

// The same from a signal handler: no lock, no allocation (the text must be NUL-terminated).
void trace_log_line_from_signal(const char* line) noexcept;

// The path of the open log, for tests and diagnostics; empty while closed.
std::filesystem::path trace_log_path();

// Closes the log (tests only; the program never closes it).
void trace_log_close_for_tests();

}  // namespace vornale
