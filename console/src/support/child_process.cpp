#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vornale {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  void close_both() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    const std::string_view key = kv.substr(0, eq);
    bool overridden = false;
    for (const auto& [k, v] : c.env) overridden = overridden || k == key;
    if (!overridden) env.emplace_back(kv);
  }
  for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
  return env;
}

// Reads whatever is available on the open pipes, waiting at most `wait_ms`. Closes a pipe at its end.
// Returns whether anything happened (bytes read or a pipe ended).
bool drain(int& out_fd, int& err_fd, std::string& out, std::string& err, int wait_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) {
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return false;
  }
  const int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
  if (r <= 0) return false;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
    std::string& sink = fds[i].fd == out_fd ? out : err;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
  return true;
}

}  // namespace

std::string timeout_message(std::string_view label, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return std::string(label) + " 超时（" + std::to_string(ms) + "ms），子进程已终止";
}

ProcessResult run_command_with_timeout(Command command, std::chrono::nanoseconds timeout, std::string_view label) {
  Pipe out_pipe, err_pipe;
  if (::pipe2(out_pipe.fd, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
    return ProcessError{ProcessErrorKind::START_FAILED, os_error(errno)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], STDERR_FILENO);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  std::vector<std::string> env = build_env(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(command.program.data());
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_err = command.program.find('/') == std::string::npos
                            ? ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data())
                            : ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_err != 0) return ProcessError{ProcessErrorKind::START_FAILED, os_error(spawn_err)};

  ::close(std::exchange(out_pipe.fd[1], -1));
  ::close(std::exchange(err_pipe.fd[1], -1));
  int& out_fd = out_pipe.fd[0];
  int& err_fd = err_pipe.fd[0];

  CommandOutput result;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return ProcessError{ProcessErrorKind::WAIT_FAILED, os_error(e)};
    }
    if (w == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, timeout)};
    }
    // Waiting on the pipes doubles as the poll interval and keeps them from filling up.
    drain(out_fd, err_fd, result.out, result.err, static_cast<int>(CHILD_POLL_INTERVAL.count()));
  }

  // The child has ended: read both pipes to their ends. A descendant that kept a pipe open cannot hold the
  // caller past the deadline, but what is already there is always read.
  while (out_fd >= 0 || err_fd >= 0) {
    const bool past = Clock::now() >= deadline;
    const bool active = drain(out_fd, err_fd, result.out, result.err, past ? 0 : static_cast<int>(CHILD_POLL_INTERVAL.count()));
    if (past && !active) break;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vornale
