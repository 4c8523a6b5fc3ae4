#pragma once
// Runs one short outside command (adb and the like) with a deadline: the caller always gets an answer by then,
// either the command's status and output or a time-out error after the child was killed and reaped.
//
// Every child runs in its own process group, with only its three standard streams open; the group is killed at
// the deadline, so a shell's grandchildren go with it. Two forms: a blocking one for blocking workers, and an
// awaitable one whose child is killed as soon as the awaiting task is cancelled or dropped.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornale {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
  std::optional<std::filesystem::path> cwd;
};

struct CommandOutput {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  bool success() const { return exit_code == 0; }
};

enum class ProcessErrorKind { START_FAILED, WAIT_FAILED, TIMED_OUT, CANCELLED };

struct ProcessError {
  ProcessErrorKind kind;
  std::string message;
};

class [[nodiscard]] ProcessResult {
 public:
  ProcessResult(CommandOutput o) : output_(std::move(o)) {}  // NOLINT
  ProcessResult(ProcessError e) : error_(std::move(e)) {}    // NOLINT
  bool ok() const { return output_.has_value(); }
  CommandOutput& output() { return *output_; }
  const CommandOutput& output() const { return *output_; }
  const ProcessError& error() const { return *error_; }

 private:
  std::optional<CommandOutput> output_;
  std::optional<ProcessError> error_;
};

inline constexpr std::chrono::milliseconds CHILD_POLL_INTERVAL{20};
// How long output is still collected after the child ended while something it started holds its pipes.
inline constexpr std::chrono::milliseconds CHILD_OUTPUT_GRACE{200};
// Each output stream is kept whole up to this size; anything beyond is read and dropped.
inline constexpr std::size_t CHILD_OUTPUT_CAP = std::size_t{256} << 20;

// "{label} 超时（{ms}ms），子进程已终止"
std::string timeout_message(std::string_view label, std::chrono::nanoseconds timeout);
// "{label} 已取消，子进程已终止"
std::string cancelled_message(std::string_view label);

// Blocks the calling thread (run it on a blocking worker). Standard input is the null device; both output
// pipes are drained while waiting, so a chatty child is never mistaken for a hung one. A child started while the
// thread's cancel token (below) is set, or running when it becomes set, is killed and reported CANCELLED.
ProcessResult run_command_with_timeout(Command command, std::chrono::nanoseconds timeout, std::string_view label);

// Awaitable form: the io thread never blocks; cancelling or dropping the awaiting task kills the child's group.
boost::asio::awaitable<ProcessResult> async_run_command(Command command, std::chrono::nanoseconds timeout,
                                                        std::string label);

// An owned file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A long-running child started like the commands above (null input, piped output, own process group,
// nothing else inherited); the caller owns it and kills its group (kill_process_group) when done.
struct PipedChild {
  int pid = -1;
  UniqueFd out;
  UniqueFd err;
};
std::optional<ProcessError> start_piped_child(const Command& command, PipedChild& child);
// SIGKILL to the child's group and the child, then reaps it.
void kill_process_group(int pid);

// While it lives, children run by run_command_with_timeout on this thread are killed once *token is true.
class ChildCancelScope {
 public:
  explicit ChildCancelScope(const std::atomic<bool>* token);
  ~ChildCancelScope();
  ChildCancelScope(const ChildCancelScope&) = delete;
  ChildCancelScope& operator=(const ChildCancelScope&) = delete;
  static bool current_cancelled();

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace vornale
