/*
 * Stamps a message with wall-clock milliseconds and writes it as one line; the text is assembled
 * before locking, so threads wait on each other only for the write and flush.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace zqw {

void log_line(std::string_view text) {
  static std::mutex out;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::string line = "[bridge " + std::to_string(ms % 1000000) + "] ";
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zqw
