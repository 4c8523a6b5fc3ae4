/*
 * Resolves the path of the adb executable and reuses that lookup to start a detached kill-server
 * child. locate_adb stores the folder it was given in a mutex-guarded variable, and the stop
 * overload without a folder reads it back. Until a first lookup has stored one, that overload can
 * find adb only through the environment variable.
 */
#include "stream/adb/adb_locate.hpp"

#include "support/trace_log.hpp"
#include "support/utf8_lossy.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::mutex remembered_mutex;
std::optional<fs::path> remembered_resource_dir;  // guarded by remembered_mutex

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

// Starts the child and reaps it on a detached thread, so it runs on by itself and leaves no zombie.
void start_detached(const fs::path& program, const char* arg) {
  // argv needs writable char pointers, so both strings are copied into locals that outlive the
  // spawn call.
  std::string prog = program.string();
  std::string a = arg;
  char* argv[] = {prog.data(), a.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt waitpid before the child ends, so EINTR repeats the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::optional<fs::path> scrcpy_resource_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  fs::path dir = *resource_dir / "resources" / "scrcpy-v4.1";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> locate_adb(const std::optional<fs::path>& resource_dir) {
  {
    // Stored before the search, so the folder is kept even when no adb is found there.
    std::lock_guard lock(remembered_mutex);
    remembered_resource_dir = resource_dir;
  }
  if (const char* env = std::getenv(ADB_ENV)) {
    const std::string_view value(env);
    // A value that fails either test falls through to the resource folder.
    if (utf8_lossy(value) == value && names_regular_file(fs::path(value))) return fs::path(value);
  }
  const auto dir = scrcpy_resource_dir(resource_dir);
  if (!dir) return std::nullopt;
  fs::path adb = *dir / "adb";
  if (names_regular_file(adb)) return adb;
  return std::nullopt;
}

void adb_stop_for_swap(const std::optional<fs::path>& resource_dir, std::string_view reason, bool hard) {
  if (const auto adb = locate_adb(resource_dir)) start_detached(*adb, "kill-server");
  trace_log_line("adb_stop_for_swap reason=" + std::string(reason) + " hard=" + (hard ? "true" : "false"));
}

void adb_stop_for_swap(std::string_view reason, bool hard) {
  std::optional<fs::path> dir;
  {
    // The lock ends with this block because locate_adb, reached through the call below, takes the
    // same non-recursive mutex.
    std::lock_guard lock(remembered_mutex);
    dir = remembered_resource_dir;
  }
  adb_stop_for_swap(dir, reason, hard);
}

}  // namespace vornale
