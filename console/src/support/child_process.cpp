#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <variant>

extern char** environ;

namespace vornale {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

thread_local const std::atomic<bool>* current_cancel_token = nullptr;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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

// A started child: its pid (also its process group) and the reading ends of its output pipes. Until it is
// reaped, dropping it kills the whole group and reaps the child, so no path leaves a child behind.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), err_(std::exchange(o.err_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    kill_group();
    close_fd(out_);
    close_fd(err_);
  }
  pid_t pid() const { return pid_; }
  int& out() { return out_; }
  int& err() { return err_; }
  int release_out() { return std::exchange(out_, -1); }
  pid_t release_pid() { return std::exchange(pid_, -1); }
  int release_err() { return std::exchange(err_, -1); }
  // Asks without blocking; true once the child ended (the status is kept).
  bool try_reap(int& status, int& wait_errno) {
    if (pid_ < 0) return true;
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      pid_ = -1;
      return true;
    }
    wait_errno = w < 0 && errno != EINTR ? errno : 0;
    return false;
  }
  void kill_group() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Standard input from the null device, output to two pipes, nothing else inherited, its own process group.
std::variant<Child, ProcessError> start_child(const Command& command) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return ProcessError{ProcessErrorKind::START_FAILED, os_error(errno)};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return ProcessError{ProcessErrorKind::START_FAILED, os_error(e)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = build_env(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = command.program;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_err = program.find('/') == std::string::npos
                            ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                            : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawn_err != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return ProcessError{ProcessErrorKind::START_FAILED, os_error(spawn_err)};
  }
  return Child(pid, out[0], err[0]);
}

void append_capped(std::string& sink, const char* data, std::size_t n) {
  if (sink.size() >= CHILD_OUTPUT_CAP) return;
  sink.append(data, std::min(n, CHILD_OUTPUT_CAP - sink.size()));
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
      append_capped(sink, buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
  return true;
}

void fill_status(CommandOutput& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ProcessError> start_piped_child(const Command& command, PipedChild& out) {
  auto started = start_child(command);
  if (auto* e = std::get_if<ProcessError>(&started)) return *e;
  Child& child = std::get<Child>(started);
  out.out = UniqueFd(child.release_out());
  out.err = UniqueFd(child.release_err());
  out.pid = child.release_pid();
  return std::nullopt;
}

void kill_process_group(int pid) {
  if (pid <= 0) return;
  Child(pid, -1, -1).kill_group();
}

ChildCancelScope::ChildCancelScope(const std::atomic<bool>* token) : previous_(current_cancel_token) {
  current_cancel_token = token;
}
ChildCancelScope::~ChildCancelScope() { current_cancel_token = previous_; }
bool ChildCancelScope::current_cancelled() { return current_cancel_token && current_cancel_token->load(); }

std::string timeout_message(std::string_view label, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return std::string(label) + " 超时（" + std::to_string(ms) + "ms），子进程已终止";
}

std::string cancelled_message(std::string_view label) { return std::string(label) + " 已取消，子进程已终止"; }

ProcessResult run_command_with_timeout(Command command, std::chrono::nanoseconds timeout, std::string_view label) {
  if (ChildCancelScope::current_cancelled()) return ProcessError{ProcessErrorKind::CANCELLED, cancelled_message(label)};
  auto started = start_child(command);
  if (auto* e = std::get_if<ProcessError>(&started)) return *e;
  Child& child = std::get<Child>(started);

  CommandOutput result;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    int wait_errno = 0;
    if (child.try_reap(status, wait_errno)) break;
    if (wait_errno != 0) return ProcessError{ProcessErrorKind::WAIT_FAILED, os_error(wait_errno)};
    if (ChildCancelScope::current_cancelled()) {
      child.kill_group();
      return ProcessError{ProcessErrorKind::CANCELLED, cancelled_message(label)};
    }
    if (Clock::now() >= deadline) {
      child.kill_group();
      return ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, timeout)};
    }
    // Waiting on the pipes doubles as the poll interval and keeps them from filling up.
    drain(child.out(), child.err(), result.out, result.err, static_cast<int>(CHILD_POLL_INTERVAL.count()));
  }

  // The child has ended: read both pipes to their ends, but stop a short grace later when something the child
  // started still holds them.
  const auto stop = Clock::now() + CHILD_OUTPUT_GRACE;
  for (;;) {
    if (child.out() < 0 && child.err() < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - Clock::now()).count();
    if (left <= 0) {
      drain(child.out(), child.err(), result.out, result.err, 0);  // what is already there is always read
      break;
    }
    drain(child.out(), child.err(), result.out, result.err, static_cast<int>(left));
  }
  fill_status(result, status);
  return result;
}

namespace {

using asio::experimental::awaitable_operators::operator||;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> read_pipe(asio::posix::stream_descriptor& pipe, std::string& sink) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_nothrow);
    if (n > 0) append_capped(sink, buf, n);
    if (ec) co_return;
  }
}

asio::awaitable<void> read_pipes(asio::posix::stream_descriptor& out, std::string& out_sink,
                                 asio::posix::stream_descriptor& err, std::string& err_sink) {
  using asio::experimental::awaitable_operators::operator&&;
  auto both = read_pipe(out, out_sink) && read_pipe(err, err_sink);
  co_await std::move(both);
}

asio::awaitable<void> pause(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

enum class ExitWatch { EXITED, DEADLINE, WAIT_FAILED };

// Polls for the child's end until the deadline; after the end it still waits `grace` (the pipes' readers race
// with it), so output written just before the end is collected.
asio::awaitable<ExitWatch> watch_exit(Child& child, int& status, int& wait_errno, Clock::time_point deadline,
                                      Clock::duration grace) {
  for (;;) {
    if (child.try_reap(status, wait_errno)) break;
    if (wait_errno != 0) co_return ExitWatch::WAIT_FAILED;
    if (Clock::now() >= deadline) co_return ExitWatch::DEADLINE;
    co_await pause(CHILD_POLL_INTERVAL);
  }
  if (grace.count() > 0) co_await pause(grace);
  co_return ExitWatch::EXITED;
}

}  // namespace

asio::awaitable<ProcessResult> async_run_command(Command command, std::chrono::nanoseconds timeout,
                                                 std::string label) {
  auto started = start_child(command);
  if (auto* e = std::get_if<ProcessError>(&started)) co_return *e;
  // Declared before the descriptors: on a drop the descriptors close first, then the group is killed.
  Child& child = std::get<Child>(started);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.release_out());
  asio::posix::stream_descriptor err(ex, child.release_err());

  CommandOutput result;
  const auto deadline = Clock::now() + timeout;
  int status = 0, wait_errno = 0;
  auto first = read_pipes(out, result.out, err, result.err) ||
               watch_exit(child, status, wait_errno, deadline, CHILD_OUTPUT_GRACE);
  auto phase = co_await std::move(first);
  ExitWatch watched = ExitWatch::EXITED;
  if (phase.index() == 0) {
    // Both pipes ended: wait for the child itself.
    watched = co_await watch_exit(child, status, wait_errno, deadline, Clock::duration::zero());
  } else {
    watched = std::get<1>(phase);
  }
  switch (watched) {
    case ExitWatch::EXITED: break;
    case ExitWatch::WAIT_FAILED: co_return ProcessError{ProcessErrorKind::WAIT_FAILED, os_error(wait_errno)};
    case ExitWatch::DEADLINE:
      child.kill_group();
      co_return ProcessError{ProcessErrorKind::TIMED_OUT, timeout_message(label, timeout)};
  }
  fill_status(result, status);
  co_return result;
}

}  // namespace vornale
