#include "entry/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace vornale {

namespace {

struct Job {
  const std::function<void()>* fn;
  const char* name;
  bool failed = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  try {
    (*job->fn)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[entry] %s thread failed: %s\n", job->name, e.what());
    job->failed = true;
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

ThreadRun run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadRun::NOT_STARTED;
  Job job{&fn, name};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                       pthread_create(&thread, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return ThreadRun::NOT_STARTED;
  pthread_join(thread, nullptr);
  return job.failed ? ThreadRun::FAILED : ThreadRun::DONE;
}

}  // namespace vornale
