/*
 * Checks once a second, under the state lock, whether the session has been idle long enough or its
 * server has exited, and acts on the findings after releasing the lock.
 */
#include "housekeeping.hpp"

#include "log.hpp"
#include "screen_session.hpp"

#include <thread>

namespace zqw {

void housekeeping_round(BridgeState& s) {
  bool recycle_due = false;
  bool exited = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.lock);
    if (!s.clients.empty() || s.control_clients > 0 || s.opens_running > 0) {
      s.idle_since.reset();
    } else if (s.session) {
      const auto now = Clock::now();
      if (!s.idle_since) s.idle_since = now;
      // With a window of 0 seconds, the first idle round is already due.
      recycle_due = now - *s.idle_since >= std::chrono::seconds(s.options.warm_seconds);
    }
    if (s.session && poll_server_exit(*s.session)) {
      exited = true;
      generation = s.session->generation;
    }
  }
  if (recycle_due) {
    if (s.options.warm_seconds == 0) log_line("保温窗口为 0，立即回收 server");
    else log_line("空闲超过 " + std::to_string(s.options.warm_seconds) + "s（保温窗口），回收 server");
    recycle_session(s, "空闲回收");
  }
  // The generation copied under the lock names the session whose exit was seen, as another may
  // have started since.
  if (exited) invalidate_session(s, generation, "server 进程已退出");
}

void housekeeping_loop(BridgeState& s) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    housekeeping_round(s);
  }
}

}  // namespace zqw
