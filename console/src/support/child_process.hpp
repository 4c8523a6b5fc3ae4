#pragma once
// Runs one short outside command (adb and the like) with a deadline: the caller always gets an answer by then,
// either the command's status and output or a time-out error after the child was killed and reaped.
#include <chrono>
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

enum class ProcessErrorKind { START_FAILED, WAIT_FAILED, TIMED_OUT };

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

// "{label} 超时（{ms}ms），子进程已终止"
std::string timeout_message(std::string_view label, std::chrono::nanoseconds timeout);

// Blocks the calling thread (run it on a blocking worker). Standard input is the null device; both output
// pipes are drained while waiting, so a chatty child is never mistaken for a hung one.
ProcessResult run_command_with_timeout(Command command, std::chrono::nanoseconds timeout, std::string_view label);

}  // namespace vornale
