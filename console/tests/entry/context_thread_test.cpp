/*
 * Checks that a body runs to its end on a thread of its own with the asked stack size, and that a
 * throw or a refused stack comes back as a result, not an exception.
 */
#include "entry/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace vornale {
namespace {

TEST(ContextThread, RunsOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const auto ran = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_EQ(ran, ThreadRun::DONE);
  EXPECT_TRUE(other_thread);
  // At least, not exactly, 8 MiB, since a system may round a stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, ReportsFailureAndImpossibleStacks) {
  EXPECT_EQ(run_on_thread_with_stack(CONTEXT_THREAD_STACK, "x", [] { throw std::runtime_error("boom"); }),
            ThreadRun::FAILED);
  EXPECT_EQ(run_on_thread_with_stack(1, "x", [] {}), ThreadRun::NOT_STARTED);  // below the minimum stack
}

}  // namespace
}  // namespace vornale
