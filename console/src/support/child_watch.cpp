/*
 * Finds children by polling /proc: each thread's children list gives pids, each pid's stat line
 * gives name and state, and the wait repeats that scan until nothing matches or time runs out.
 */
#include "support/child_watch.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// "<pid> (<comm>) <state> ..." of /proc/<pid>/stat: the name and the state letter.
bool running_with_name(const std::string& pid, std::string_view name) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto open = stat.find('(');
  // The name may itself hold ')', so the last one ends it: "12 (a)b) S" gives a)b and state S.
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // Linux cuts this name to 15 bytes, so a longer `name` never matches.
  return stat.substr(open + 1, close - open - 1) == name && state != 'Z' && state != 'X';
}

}  // namespace

bool has_running_child_named(std::string_view name) {
  std::error_code ec;
  // Each thread lists the children it started.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) {
      if (running_with_name(pid, name)) return true;
    }
  }
  return false;
}

bool wait_for_children_named(std::string_view name, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (has_running_child_named(name)) {
    // Checked after a scan, so a zero limit still gets one look.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vornale
