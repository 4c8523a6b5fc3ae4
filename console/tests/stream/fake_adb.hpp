#pragma once
// A stand-in adb for tests: a shell script that logs each command line and answers from files in its folder.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vornale::testing {

class FakeAdb {
 public:
  FakeAdb() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("fake_adb_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream script(path());
    script << "#!/bin/sh\n"
           << "D='" << d << "'\n"
           << "echo \"$*\" >> \"$D/log\"\n"
           << "cmd=\"$1\"; [ \"$1\" = -s ] && cmd=\"$3\"\n"
           << "case \"$cmd\" in\n"
           << "  get-state)\n"
           << "    if [ -f \"$D/connected\" ] && [ -f \"$D/state_connected\" ]; then cat \"$D/state_connected\";\n"
           << "    else [ -f \"$D/state\" ] && cat \"$D/state\"; [ -f \"$D/state_err\" ] && cat \"$D/state_err\" >&2; fi\n"
           << "    exit 1;;\n"
           << "  connect)\n"
           << "    [ -f \"$D/connect_sleep\" ] && sleep \"$(cat \"$D/connect_sleep\")\"\n"
           << "    if [ -f \"$D/restarted\" ] && [ -f \"$D/connect_out_restarted\" ]; then cat \"$D/connect_out_restarted\"; touch \"$D/connected\";\n"
           << "    elif [ -f \"$D/connect_out\" ]; then cat \"$D/connect_out\"; fi\n"
           << "    [ -f \"$D/connect_refuses\" ] || touch \"$D/connected\"\n"
           << "    exit 0;;\n"
           << "  disconnect) rm -f \"$D/connected\"; exit 0;;\n"
           << "  kill-server) touch \"$D/restarted\"; exit 0;;\n"
           << "  start-server) exit 0;;\n"
           // With `needs_connection`, device commands fail as adb's do until the target is connected.
           << "  shell|reverse|push) if [ -f \"$D/needs_connection\" ] && [ ! -f \"$D/connected\" ]; then\n"
           << "      echo \"error: device '$2' not found\" >&2; exit 1; fi;;\n"
           << "esac\n"
           << "case \"$cmd\" in\n"
           << "  shell) [ -f \"$D/shell_out\" ] && cat \"$D/shell_out\"; [ -f \"$D/shell_err\" ] && cat \"$D/shell_err\" >&2; exit 0;;\n"
           << "  reverse) touch \"$D/reversed\"; exit 0;;\n"
           // With `push_waits_for_reverse`, a push ends only once a reverse tunnel stands (up to 5 s).
           << "  push) if [ -f \"$D/push_waits_for_reverse\" ]; then i=0;\n"
           << "      while [ ! -f \"$D/reversed\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
           << "      [ -f \"$D/reversed\" ] || { echo 'no tunnel' >&2; exit 1; }; fi\n"
           << "    if [ -f \"$D/push_err\" ]; then cat \"$D/push_err\" >&2; exit 1; fi; touch \"$D/pushed\"; exit 0;;\n"
           << "esac\n"
           << "exit 0\n";
    script.close();
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
  ~FakeAdb() {
    // A fake adb started in the background (kill-server) may still be writing its log: retry, never throw.
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path path() const { return dir_ / "adb"; }
  const std::filesystem::path& dir() const { return dir_; }

  void set(const std::string& file, const std::string& content) const {
    std::ofstream(dir_ / file, std::ios::binary) << content;
  }
  bool has(const std::string& file) const { return std::filesystem::exists(dir_ / file); }

  std::vector<std::string> log() const {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Bounded wait for background work to have run `n` commands.
  std::vector<std::string> wait_for_log(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto lines = log();
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = log();
    }
    return lines;
  }

  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The predicate runs once per round and never again after it held: it may consume what it looks at.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::filesystem::path dir_;
};

// Lines of the open trace log that contain every given fragment.
inline std::vector<std::string> trace_lines_with(const std::filesystem::path& log, const std::vector<std::string>& parts) {
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

}  // namespace vornale::testing
