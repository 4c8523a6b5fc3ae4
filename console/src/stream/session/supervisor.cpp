/*
 * Runs one device session as a coroutine loop: park if nobody watches, connect, judge the result,
 * recycle the resident server when it keeps stalling, pause, and start over. Long waits inside the
 * loop race against the restart and close signals, so a restart cuts the wait short and a close
 * leads to the cleanup after the loop. Failure and stall streaks live in local variables and steer
 * the back-off and the recycling, while flags and counters on the session carry state to the
 * connection code. The shared slot is changed only under its lock.
 */
#include "stream/session/supervisor.hpp"

#include "stream/adb/adb_parser.hpp"
#include "stream/session/jar_identity.hpp"
#include "stream/session/session_clock.hpp"
#include "stream/session/session_start.hpp"
#include "stream/session/shared_server.hpp"
#include "support/task_group.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace vornale {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

namespace {

// Compared for equality with the attempt's error, so it must match that message byte for byte. It
// also contains the timeout word searched for further down, which is why the exact test comes
// first.
constexpr std::string_view SHARED_STALL = "shared 视频无帧超时（8s）";

// Stops at the maximum, since a wrap to 0 would make a long streak look like none at all.
std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

enum class Wake { DONE, RESTART, CLOSE };

// Races a wait against the session's restart and close signals.
template <class T>
asio::awaitable<std::pair<Wake, std::optional<T>>> against_signals(asio::awaitable<T> work, SupervisorSignals& sig) {
  // The operator finishes with the first operand that completes and cancels the others. The index
  // follows operand order: 0 is the work, 1 restart, 2 close, so reordering the operands breaks
  // the mapping below.
  auto race = std::move(work) || sig.restart.changed() || sig.close.changed();
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::make_pair(Wake::RESTART, std::optional<T>());
  if (r.index() == 2) co_return std::make_pair(Wake::CLOSE, std::optional<T>());
  co_return std::make_pair(Wake::DONE, std::optional<T>(std::get<0>(std::move(r))));
}

// Same race for work without a value, where the index alone tells who won.
asio::awaitable<Wake> wait_against_signals(asio::awaitable<void> work, SupervisorSignals& sig) {
  auto race = std::move(work) || sig.restart.changed() || sig.close.changed();
  auto r = co_await std::move(race);
  co_return r.index() == 0 ? Wake::DONE : (r.index() == 1 ? Wake::RESTART : Wake::CLOSE);
}

// Reads the last line only, so earlier output of the shell does no harm: "note\n3\r\n" gives 3.
// Text that is no number, or one above 32 bits, gives 0.
std::uint32_t parse_count(const std::string& out) {
  std::string_view text(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  if (nl != std::string_view::npos) text = text.substr(nl + 1);
  const auto v = parse_unsigned_decimal(trim_ascii(text));
  return v && *v <= UINT32_MAX ? static_cast<std::uint32_t>(*v) : 0;
}

}  // namespace

// Failures 0 and 1 both give 500 ms, 2 gives 1000, 6 gives 16000, and 7 or more would give 32000
// and is cut to 30000. Capping the exponent also keeps the shift within its 32 bits.
std::chrono::milliseconds failure_backoff(std::uint32_t failures) {
  const std::uint32_t exp = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 6);
  return std::min<std::chrono::milliseconds>(BACKOFF_FIRST * (1u << exp), BACKOFF_MAX);
}

// Waits 0 to 3 give 300, 600, 1200 and 2400 ms; from 4 on, 4800 is cut to 3000.
std::chrono::milliseconds booting_backoff(std::uint32_t waits) {
  return std::min<std::chrono::milliseconds>(BOOTING_FIRST * (1u << std::min<std::uint32_t>(waits, 4)), BOOTING_MAX);
}

// The count is echoed last because parse_count looks at the final line. The path is quoted because
// the device's shell interprets it.
std::string shared_recycle_script(const std::string& device_jar) {
  return "n=0\n" + shared_server_scan("", "n=$((n+1))") + "rm -f " + shell_quote(device_jar + ".shared.pid") +
         "\n"
         "echo \"$n\"\n";
}

SupervisorFn make_session_supervisor(std::shared_ptr<const DirectHooks> direct) {
  return [direct](DeviceSessionPtr session, SessionContext context, std::shared_ptr<SupervisorSignals> signals) {
    return supervise_session(std::move(session), std::move(context), std::move(signals), direct);
  };
}

// The parameters are taken by value so that the coroutine frame owns them; s, sig and key below
// refer into those copies across suspensions.
asio::awaitable<void> supervise_session(DeviceSessionPtr session, SessionContext context,
                                        std::shared_ptr<SupervisorSignals> signals,
                                        std::shared_ptr<const DirectHooks> direct) {
  DeviceSession& s = *session;
  SupervisorSignals& sig = *signals;
  auto clock = SessionClock::current();
  const std::string& key = context.device_key;

  // Stays empty when the jar has no fingerprint, and recycling is then skipped.
  std::optional<std::string> device_jar;
  if (auto id = jar_fingerprint(context.jar)) device_jar = device_jar_path(id->fingerprint);
  TaskGroup guard(co_await asio::this_coro::executor);
  guard.spawn(shared_guard(session, GuardArgs{context.adb, key, device_jar}, s.close_signal->subscribe()));

  // Failures counts failed attempts in a row and sets the pause. Stalls is a separate streak for
  // the shared server and decides between recycling it and giving it up.
  std::uint32_t failures = 0, stalls = 0;
  std::optional<Clock::time_point> last_recycle;
  bool closing = false;

  while (!closing) {
    if (sig.close.borrow()) break;
    bool offline = false, recycle_due = false;
    // A restart while parked comes back to this test, so without viewers the session parks again
    // instead of connecting.
    if ((s.shared_active.load() || s.offline_waits.load() != 0) && s.viewer_count.load() == 0) {
      s.text->send(status_message_json("parked", std::nullopt));
      const Wake w = co_await wait_against_signals(wait_for_viewers(s), sig);
      if (w == Wake::CLOSE) break;
      if (w == Wake::RESTART) continue;
    }

    // Connect.
    s.text->send(status_message_json("connecting", std::nullopt));
    const std::uint64_t att = s.attempt_counter.fetch_add(1) + 1;
    AttemptContext ctx{context, stream_trace_begin("conn", key, att), std::make_shared<std::atomic<bool>>(false),
                       direct};
    // The outcome is filled only when the connection itself finished; a restart leaves it empty
    // and both streaks untouched.
    auto [wake, outcome] = co_await against_signals(start_connection(session, ctx), sig);
    ctx.cancel->store(true);
    if (wake == Wake::CLOSE) break;

    if (wake == Wake::DONE) {
      Result<void>& r = *outcome;
      if (r) {
        stream_trace_summary(ctx.span, true);
        failures = 0;
        s.offline_waits.store(0);
      } else {
        const std::string& err = r.error();
        stream_trace_summary(ctx.span, false, {{"err", err}});
        context.pushed_jars->lock_anyway()->erase(key);
        // A device that is still starting is no failure: the streak is cleared and the pause comes
        // from the shorter booting series.
        if ((s.shared_starting.load() || s.shared_active.load()) && err.starts_with(ERR_DEVICE_STARTING)) {
          offline = true;
          failures = 0;
          s.text->send(status_message_json("device-offline", std::string(DEVICE_OFFLINE_MESSAGE)));
        } else {
          if (s.shared_active.load()) {
            // The first stall only counts; a second in a row makes stalls 2 and asks for a
            // recycle. After other errors, a connection that had frames sets the streak to 1,
            // whereas two in a row without frames disable shared mode.
            if (err == SHARED_STALL) {
              stalls = saturating_inc(stalls);
              recycle_due = stalls > 1;
            } else {
              if (s.frame_count.load() != 0) {
                stalls = 1;
              } else {
                stalls = saturating_inc(stalls);
                if (stalls > 1) s.shared_disabled.store(true);
              }
              // Errors that mention a timeout or an abnormal frame size disable shared mode at
              // once, whatever the streak.
              if (err.find("超时") != std::string::npos || err.find("帧尺寸异常") != std::string::npos) {
                s.shared_disabled.store(true);
              }
            }
          }
          report_stream_error(s, err);
          failures = saturating_inc(failures);
        }
      }
    }
    clear_connection_state(s);

    if (recycle_due) {
      const auto now = clock->now();
      // Too soon after the last recycle, or without a jar path, only the streak is reset, so two
      // more stalls are needed before the next request.
      if ((last_recycle && now - *last_recycle < RECYCLE_SPACING) || !device_jar) {
        stalls = 0;
      } else {
        std::optional<Result<CommandOutput>> ran;
        std::uint32_t killed = 0;
        {
          // Held through the kill and the settling time, so other holders of this lock cannot work
          // on the slot in between.
          AsyncMutex::Guard slot = co_await s.shared_slot_lock.lock();
          if (s.shared_slot.stale.present) {
            co_await remove_shared_forwards(context.adb, key, s.shared_slot.stale);
            s.shared_slot.stale = SharedForwards{};
          }
          s.shared_slot.started = false;
          std::vector<std::string> args{"-s", key, "shell", shared_recycle_script(*device_jar)};
          ran.emplace(co_await shared_adb_command(context.adb, std::move(args)));
          if (*ran) killed = parse_count((*ran)->out);
          if (killed > 0) co_await clock->sleep(RECYCLE_SETTLE);
        }
        if (*ran) {
          stream_trace_event("grp", key, "shared_recycle", {{"killed", std::to_string(killed)}});
        } else {
          stream_trace_event("grp", key, "shared_recycle_error", {{"err", ran->error()}});
        }
        // Set after a failed recycle too, so failures are spaced like successes.
        last_recycle = clock->now();
        stalls = 0;
      }
    }

    // Wait, then the loop head.
    std::optional<Clock::duration> pause;
    // fetch_add returns the old count, so the first booting wait is 300 ms. A shared session
    // without failures gets no pause and reconnects at once.
    if (offline) {
      pause = booting_backoff(s.offline_waits.fetch_add(1));
    } else if (!(s.shared_active.load() && failures == 0)) {
      s.text->send(status_message_json("reconnecting", std::nullopt));
      pause = failure_backoff(failures);
    }
    if (pause) {
      const Wake w = co_await wait_against_signals(clock->sleep(*pause), sig);
      if (w == Wake::CLOSE) closing = true;
    }
  }

  // Close.
  guard.stop();
  if (auto rec = take_tunnel_record(s)) co_await remove_tunnel(context.adb, key, *rec);
  s.text->send(status_message_json("closed", std::nullopt));
}

}  // namespace vornale
