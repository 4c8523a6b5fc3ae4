#pragma once
// The bridge's log: one line per message on standard output, "[bridge <ms mod 1000000>] <text>".
#include <string_view>

namespace zqw {

// Whole lines only: a process-wide lock keeps lines of different threads apart, and each line is flushed
// because standard output is usually a log file.
void log_line(std::string_view text);

}  // namespace zqw
