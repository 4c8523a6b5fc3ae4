/*
 * Drives one run from its first device to its stored end. The driver coroutine takes a permit for
 * each device in turn and spawns a task that holds the permit while the device's runner works. The
 * gate shared by these tasks limits how many run together and tells the driver when the last has
 * ended. Only then does the driver judge the outcome, mark the run ended and save it.
 */
#include "gesture/gesture_driver.hpp"

#include "gesture/gesture_clock.hpp"
#include "gesture/gesture_persist.hpp"
#include "gesture/gesture_runner.hpp"
#include "support/runtime.hpp"
#include "support/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

namespace vornale {

namespace asio = boost::asio;

namespace {

// Permits for device runners, and the count of runners still going; one mutex guards both.
struct RunnerGate {
  explicit RunnerGate(std::uint64_t permits) : free(permits) {}

  asio::awaitable<void> acquire() {
    co_await permit_waiters.wait(mutex, [this] {
      if (free == 0) return false;
      --free;
      return true;
    });
  }
  // A returned permit goes straight to the oldest waiter, if any.
  void release() {
    std::lock_guard l(mutex);
    // The free count rises only when nobody waits. A woken waiter already owns the permit, so
    // raising it too would let one runner too many in.
    if (!permit_waiters.wake_one()) ++free;
  }
  void started() {
    std::lock_guard l(mutex);
    ++running;
  }
  void ended() {
    std::lock_guard l(mutex);
    if (--running == 0) end_waiters.wake_all();
  }
  asio::awaitable<void> all_ended() {
    co_await end_waiters.wait(mutex, [this] { return running == 0; });
  }

  std::mutex mutex;
  std::uint64_t free;
  std::size_t running = 0;
  WaitList permit_waiters;
  WaitList end_waiters;
};

// Holds one permit; gives it back however the runner ends.
class Permit {
 public:
  explicit Permit(std::shared_ptr<RunnerGate> gate) : gate_(std::move(gate)) {}
  // The moved-from permit is left with a null gate, so its destructor gives nothing back and the
  // permit is returned once.
  Permit(Permit&& o) noexcept : gate_(std::move(o.gate_)) {}
  Permit(const Permit&) = delete;
  ~Permit() {
    if (gate_) {
      gate_->release();
      gate_->ended();
    }
  }

 private:
  std::shared_ptr<RunnerGate> gate_;
};

asio::awaitable<void> gesture_device_task(GestureRunPtr run, std::size_t index, std::shared_ptr<RunnerGate> gate) {
  // Declared first and so destroyed last: the state lock is released and runner_ended is set
  // before the gate can wake the driver.
  Permit permit(std::move(gate));
  bool abnormal = false;
  try {
    co_await gesture_device_runner(run, index);
  } catch (...) {
    abnormal = true;
  }
  // A runner that ended abnormally would leave its device "running" for good: it failed.
  auto lock = run->state.lock();
  if (lock) {
    auto& d = (*lock)->devices[index];
    if (abnormal && d.phase != "stopped") d.phase = "failed";
    d.runner_ended = true;
  }
}

}  // namespace

// Scrambles the time into a delay below the maximum and drops short ones. At now_ms 0 the shifted
// value is 704440937934064: a maximum of 10000 gives 4064 ms, while 1000 gives 64 and so 0. A
// maximum of 201 or less gives no delay at all.
std::uint64_t gesture_stagger_ms(std::uint64_t now_ms, std::uint64_t stagger_max_ms) {
  if (stagger_max_ms == 0) return 0;
  const std::uint64_t x = now_ms * 6364136223846793005ULL + 1442695040888963407ULL;
  const std::uint64_t delay = (x >> 11) % stagger_max_ms;
  return delay > 200 ? delay : 0;
}

asio::awaitable<void> gesture_run_task(AppHandle* app, GestureRunPtr run, std::size_t device_count,
                                       std::uint64_t permits, std::uint64_t stagger_max_ms) {
  {
    auto lock = run->state.lock();
    if (lock) {
      (*lock)->phase = "running";
      gesture_run_log(**lock, "开跑：" + std::to_string(device_count) + " 台 · 并发 " + std::to_string(permits) +
                                  " · 手势「" + run->macro_name + "」");
    }
  }
  // More permits than devices would never be used.
  auto gate = std::make_shared<RunnerGate>(std::clamp<std::uint64_t>(permits, 1, std::max<std::size_t>(device_count, 1)));
  std::size_t started = 0;
  for (std::size_t i = 0; i < device_count; ++i) {
    bool stop = true;
    {
      auto lock = run->state.lock();
      if (lock) stop = run->stop_flag->load();
    }
    if (stop) break;
    if (i > 0) {
      const std::uint64_t delay = gesture_stagger_ms(gesture_now_ms(), stagger_max_ms);
      if (delay > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, gesture_ms(delay));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_await gate->acquire();
    // Counted before the spawn, so all_ended cannot see zero while a spawned task has yet to
    // begin.
    gate->started();
    Runtime::global().spawn(gesture_device_task(run, i, gate));
    ++started;
  }
  co_await gate->all_ended();

  bool stopped = false;
  {
    auto lock = run->state.lock();
    if (lock) stopped = run->stop_flag->load();
  }
  {
    auto lock = run->state.lock();
    if (lock) {
      auto& s = **lock;
      // Devices a stop kept from starting would read "queued" (or "paused") in an ended run for good.
      for (std::size_t i = started; i < s.devices.size(); ++i) {
        s.devices[i].phase = "stopped";
        s.devices[i].runner_ended = true;
      }
      const std::size_t n = s.devices.size();
      std::size_t failed = 0;
      std::uint32_t rounds = 0;
      for (const auto& d : s.devices) {
        if (d.phase == "failed") ++failed;
        rounds += d.round;
      }
      // Without a stop, a run fails once four fifths of its devices failed: of 10 devices, 8 give
      // 40 >= 40 and fail it, 7 give 35 and do not. After a stop, one failed device is enough.
      if (failed > 0 && (stopped || failed * 5 >= n * 4)) {
        s.phase = "failed";
        s.message = std::to_string(failed) + " 台失败 · " + std::to_string(n - failed) + " 台正常 · 共 " +
                    std::to_string(rounds) + " 轮";
      } else {
        s.phase = "stopped";
        s.message = "已结束：" + std::to_string(n) + " 台 · 共 " + std::to_string(rounds) + " 轮";
      }
      s.finished_at_ms = gesture_now_ms();
      // From here on pause, stop and supply leave the run alone, so the phase and message written
      // above are the ones saved below.
      s.ended = true;
      gesture_run_log(s, s.message);
    }
  }
  co_await gesture_run_persist_async(app, run);
}

}  // namespace vornale
