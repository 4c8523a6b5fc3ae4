#pragma once
// What the by-hand benchmarks measure with: wall time, this process's memory lines, and timed shell commands
// (the reference tools they compare against).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vornale::bench {

using Clock = std::chrono::steady_clock;

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB (-1 when absent).
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double run_shell(const std::string& cmd) {
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::printf("  (command failed: %s)\n", cmd.c_str());
  return seconds_since(t);
}

}  // namespace vornale::bench
