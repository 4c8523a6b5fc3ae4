#include "support/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vornale {

namespace fs = std::filesystem;

namespace {

struct TraceLogState {
  std::mutex mutex;
  int fd = -1;
  fs::path path;
  std::uintmax_t size = 0;  // bytes in the open file
};

std::atomic<int> signal_fd{-1};  // a copy of the open handle for signal handlers

TraceLogState& state() {
  static auto* s = new TraceLogState();  // never destroyed: panics may log during exit
  return *s;
}

void write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// mkdir -p with mode 0777 before the umask, like the file's 0666.
bool make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  std::string partial;
  const std::string s = dir.string();
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      partial = s.substr(0, i);
      if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return fs::is_directory(dir, ec);
}

// Moves the full log aside and opens a new one (the caller holds the lock). When the move fails, the log is
// emptied in place instead, as the start-up rule would. When only the new log cannot be opened, the open handle
// already names the moved file: it goes back under the log's name and is written on, whole, so the lines the
// rollover was to keep are not emptied away.
void roll_over(TraceLogState& s) {
  const fs::path rolled = s.path.parent_path() / TRACE_LOG_ROLLED_FILE;
  if (::rename(s.path.c_str(), rolled.c_str()) != 0) {
    if (::ftruncate(s.fd, 0) == 0) s.size = 0;
    return;
  }
  const int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ::rename(rolled.c_str(), s.path.c_str());
    return;
  }
  signal_fd.store(fd);
  ::close(s.fd);
  s.fd = fd;
  s.size = 0;
}

}  // namespace

fs::path trace_log_dir(const fs::path& app_data_dir) {
  if (const char* env = std::getenv(TRACE_DIR_ENV)) return fs::path(env);
  return app_data_dir / "logs";
}

void trace_log_open(const std::optional<fs::path>& app_data_dir) {
  if (!app_data_dir) return;
  const fs::path dir = trace_log_dir(*app_data_dir);
  if (!make_dirs(dir)) return;
  const fs::path file = dir / TRACE_LOG_FILE;

  auto& s = state();
  std::lock_guard lock(s.mutex);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > TRACE_LOG_MAX_BYTES) {
    ::unlink(file.c_str());
  }
  if (s.fd >= 0) ::close(s.fd);
  s.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  s.path = s.fd >= 0 ? file : fs::path();
  s.size = s.fd >= 0 && ::fstat(s.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  signal_fd.store(s.fd);
}

void trace_log_line_from_signal(const char* line) noexcept {
  const std::size_t len = std::strlen(line);
  write_all(STDERR_FILENO, line, len);
  write_all(STDERR_FILENO, "\n", 1);
  const int fd = signal_fd.load();
  if (fd >= 0) {
    write_all(fd, line, len);
    write_all(fd, "\n", 1);
  }
}

void trace_log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  write_all(STDERR_FILENO, out.data(), out.size());

  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd < 0) return;
  if (s.size > TRACE_LOG_MAX_BYTES) roll_over(s);
  write_all(s.fd, out.data(), out.size());
  s.size += out.size();
}

fs::path trace_log_path() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void trace_log_close_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  signal_fd.store(-1);
}

}  // namespace vornale
