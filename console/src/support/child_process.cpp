#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <cstdlib>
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

// Everything the child needs between vfork and exec, made before: the child runs on the calling thread's
// stack in the process's own memory until it execs, so it may only make system calls there.
struct ExecPlan {
  std::vector<std::string> paths;  // tried in order, as a PATH search does
  std::vector<std::string> args;   // argv[0] first
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int in = -1;
  int out = -1;
  int err = -1;
};

// A descriptor moved above the standard three (it keeps close-on-exec); -1 stays -1.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// The program as given when it names a path; else each folder of this process's PATH (an empty entry is the
// working folder; without PATH, /bin then /usr/bin).
std::vector<std::string> exec_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* env_path = std::getenv("PATH");
  const std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (std::size_t at = 0;;) {
    const std::size_t colon = path.find(':', at);
    const std::string_view dir = path.substr(at, colon == std::string_view::npos ? colon : colon - at);
    paths.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return paths;
}

// The child's side: standard input from the null device, output to the pipes and nothing else open, then
// every signal back to its default action, its own process group, the working folder, no signal blocked, exec.
// The descriptors come first: until it closes them this child also holds the pipes of every other child being
// started at that moment, whose callers would then wait for their ends past their own child's exit.
// On a failure the error number goes to `failure` (the parent reads it once the child ended) and the child exits.
[[noreturn]] void give_up(volatile int* failure, int err) noexcept {
  *failure = err == 0 ? ENOEXEC : err;
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& plan, volatile int* failure) noexcept {
  // All three are above 2 (start_child sees to it), so no dup2 here overwrites another's source.
  if (::dup2(plan.in, STDIN_FILENO) < 0 || ::dup2(plan.out, STDOUT_FILENO) < 0 ||
      ::dup2(plan.err, STDERR_FILENO) < 0) {
    give_up(failure, errno);
  }
  ::closefrom(3);
  struct sigaction as_default {};
  as_default.sa_handler = SIG_DFL;
  ::sigemptyset(&as_default.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &as_default, nullptr);
  if (::setpgid(0, 0) != 0) give_up(failure, errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) give_up(failure, errno);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  int last = ENOENT;
  for (const std::string& path : plan.paths) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    last = errno;
    if (plan.paths.size() == 1) break;
    // A PATH search goes on past folders that do not hold a runnable program, and stops at any other error.
    if (last == EACCES) denied = true;
    if (last != EACCES && last != ENOENT && last != ESTALE && last != ENOTDIR && last != ENODEV && last != ETIMEDOUT) {
      break;
    }
  }
  give_up(failure, denied && plan.paths.size() > 1 ? EACCES : last);
}

// Standard input from the null device, output to two pipes, nothing else inherited, its own process group.
//
// Started with vfork rather than posix_spawn: glibc's posix_spawn maps a fresh stack for every child and unmaps
// it afterwards, both under the process's memory-map lock, which every exec from this process also takes.
// Keyboard input starts 128 children at once from as many threads; those maps and unmaps queued on that one
// lock behind each other and behind the children's execs, and starting a child took hundreds of milliseconds.
// vfork runs the child on this thread's own (already mapped) stack, so starting one takes the lock only for
// the exec's shared hold.
std::variant<Child, ProcessError> start_child(const Command& command) {
  // Made here, not in the child: the fewer calls before the child closes what it inherited, the better.
  int in = -1, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in, &out[0], &out[1], &err[0], &err[1]}) {
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (in = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    const int e = errno;
    close_all();
    return ProcessError{ProcessErrorKind::START_FAILED, os_error(e)};
  }
  // Only when this process runs without some standard stream: then a pipe may have got number 0, 1 or 2.
  for (int* fd : {&in, &out[1], &err[1]}) {
    if ((*fd = above_standard(*fd)) < 0) {
      const int e = errno;
      close_all();
      return ProcessError{ProcessErrorKind::START_FAILED, os_error(e)};
    }
  }

  ExecPlan plan;
  plan.paths = exec_paths(command.program);
  plan.args.push_back(command.program);
  plan.args.insert(plan.args.end(), command.args.begin(), command.args.end());
  plan.env = build_env(command);
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (command.cwd) plan.cwd = command.cwd->c_str();
  plan.in = in;
  plan.out = out[1];
  plan.err = err[1];

  // Every signal blocked across vfork: no handler of this process may run in the child, which shares its memory
  // and this thread's stack. The child resets the handlers, then unblocks.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  volatile int failure = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan, &failure);
  const int vfork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(std::exchange(in, -1));
  ::close(std::exchange(out[1], -1));
  ::close(std::exchange(err[1], -1));
  const int start_err = pid < 0 ? vfork_err : failure;
  if (pid > 0 && start_err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (start_err != 0) {
    close_all();
    return ProcessError{ProcessErrorKind::START_FAILED, os_error(start_err)};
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
