/*
 * Remembers where the program is installed and replaces the process with whatever is at that path
 * now. The location is written once under a mutex, and an atomic flag says whether this process
 * installed an update. A restart reads both: it tries the recorded path first, and only after an
 * update swaps the previous folder back and tries again.
 */
#include "support/self_install.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::mutex location_mutex;
std::optional<InstallLocation> recorded;
std::atomic<bool> installed{false};

void exec_program(const fs::path& program, const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> raw;
  // execv takes pointers to writable text, hence the copy. The pointers stay valid because args
  // does not change after this point.
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  execv(program.c_str(), raw.data());
}

}  // namespace

void record_install_location(const fs::path& program) {
  std::lock_guard l(location_mutex);
  if (recorded) return;
  std::error_code ec;
  // A relative path is resolved against the current directory, so this belongs before any change
  // of directory. On failure nothing is recorded and a later call may still succeed.
  fs::path abs = fs::absolute(program, ec);
  if (ec) return;
  recorded = InstallLocation{abs, abs.parent_path()};
}

std::optional<InstallLocation> install_location() {
  std::lock_guard l(location_mutex);
  return recorded;
}

Result<void> exchange_folders(const fs::path& a, const fs::path& b) {
  if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(std::string("cannot swap ") + a.string() + " and " + b.string() + ": " + std::strerror(errno));
  }
  return {};
}

void note_update_installed() { installed = true; }
bool update_installed() { return installed; }

void restart_installed_program(const std::vector<std::string>& argv) {
  const auto where = install_location();
  if (!where) return;
  exec_program(where->program, argv);
  // Saved at once, because later library calls may overwrite errno.
  const int first = errno;
  std::fprintf(stderr, "[updater] could not start %s: %s\n", where->program.c_str(), std::strerror(first));
  if (!update_installed()) return;
  fs::path previous = where->folder;
  // Appends to the name without a separator: "/opt/app" becomes "/opt/app.previous".
  previous += PREVIOUS_SUFFIX;
  if (!exchange_folders(where->folder, previous)) return;
  // After the swap the same recorded path leads to the old program.
  exec_program(where->program, argv);
}

}  // namespace vornale
