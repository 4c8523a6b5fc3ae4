#pragma once
// Routes each call of the page to its command's entry by exact name (case-sensitive, 8 to 33 bytes).
// Synchronous entries answer on the calling thread; asynchronous ones answer from a task on the runtime.
#include "dispatch/command.hpp"
#include "dispatch/invoke.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::size_t COMMAND_NAME_MIN = 8;
inline constexpr std::size_t COMMAND_NAME_MAX = 33;

// "Command {} not found", the answer to a name no command has.
std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<CommandRow> rows);

  // The row of that exact name, or null. Compares only with names of the same length; never allocates.
  const CommandRow* find(std::string_view name) const;

  // Hands the invoke to its command's entry and returns true, or returns false when no command has that
  // name (the invoke is released unanswered; the shell answers with command_not_found_text).
  bool dispatch(Invoke&& invoke) const;

  std::span<const CommandRow> rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::array<std::vector<const CommandRow*>, COMMAND_NAME_MAX + 1> by_length_;
};

// Runs a body as the entry of a call: reads, runs, answers exactly once.
void run_sync_entry(Invoke&& invoke, SyncBody body);
void run_sync_entry_on_worker(Invoke&& invoke, SyncBody body);
void run_async_entry(Invoke&& invoke, AsyncBody body);

// The console's own table, built once from every command family (command_table.cpp, which sits above every
// area in the link order: areas receive dispatch_command from the entry instead of calling it).
const Dispatcher& console_dispatcher();
bool dispatch_command(Invoke&& invoke);

}  // namespace vornale
