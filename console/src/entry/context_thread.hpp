#pragma once
// Runs one function on a fresh thread with a stack of a given size and waits for it.
#include <cstddef>
#include <functional>

namespace vornale {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

enum class ThreadRun { DONE, NOT_STARTED, FAILED };

// FAILED when fn throws (the exception is swallowed after being reported on standard error).
ThreadRun run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& fn);

}  // namespace vornale
