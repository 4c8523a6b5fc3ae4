#pragma once
// The tasks that one connection (or one session) starts, stopped together: each runs with its own cancellation
// signal, and stop() (or the group's end) cancels every task still running. Spawn and stop on one strand (the
// owner's executor): cancellation signals are not thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>

namespace vornale {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { stop(); }

  void spawn(boost::asio::awaitable<void> task) {
    // The completion handler keeps the signal alive for as long as the task can still touch its slot.
    auto signal = signals_.emplace_back(std::make_shared<boost::asio::cancellation_signal>());
    live_->fetch_add(1);
    live_total().fetch_add(1);
    boost::asio::co_spawn(ex_, std::move(task),
                          boost::asio::bind_cancellation_slot(signal->slot(), [live = live_, signal](std::exception_ptr e) {
                            live->fetch_sub(1);
                            live_total().fetch_sub(1);
                            report(e);
                          }));
  }

  // Cancels every task of the group that is still running; they end at their next wait.
  void stop() {
    for (auto& s : signals_) s->emit(boost::asio::cancellation_type::terminal);
    signals_.clear();
  }

  // Tasks of this group that have not ended yet.
  std::size_t live() const { return live_->load(); }
  // Tasks of every group that have not ended yet (leak checks in tests).
  static std::atomic<std::size_t>& live_total() {
    static std::atomic<std::size_t> n{0};
    return n;
  }

 private:
  static void report(std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      if (ex.code() == boost::asio::error::operation_aborted) return;  // stopped: the expected end
      std::fprintf(stderr, "[runtime] task failed: %s\n", ex.what());
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[runtime] task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] task failed\n");
    }
  }

  boost::asio::any_io_executor ex_;
  std::list<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vornale
