#include "support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <thread>
#include <vector>

namespace vornale {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(unsigned blocking) : pool(blocking) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool;
  std::vector<std::thread> threads;
  bool stopped = false;
};

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads)) {
  if (io_threads == 0) io_threads = 1;
  for (unsigned i = 0; i < io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->pool.stop();
  impl_->pool.join();
}

// Each caller gets its own strand: a coroutine and the branches it races with awaitable operators then never
// run on two io threads at once, which Asio's cancellation slots require.
asio::any_io_executor Runtime::executor() { return asio::make_strand(impl_->io.get_executor()); }
asio::any_io_executor Runtime::blocking_executor() { return impl_->pool.get_executor(); }

static void report_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
}

void Runtime::spawn(asio::awaitable<void> task) { asio::co_spawn(executor(), std::move(task), report_escape); }

void Runtime::spawn(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(executor(), std::move(task), report_escape);
}

Runtime& Runtime::global() {
  // Sized for a console driving hundreds of instances: coroutines multiplex on a few io threads, while
  // adb children and SQLite work wait on the larger blocking pool.
  static Runtime* rt = new Runtime(global_io_threads(), 64);
  return *rt;
}

unsigned Runtime::global_io_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) hw = 2;
  return hw < 4 ? hw : 4;
}

}  // namespace vornale
