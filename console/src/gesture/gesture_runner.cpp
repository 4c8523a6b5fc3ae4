/*
 * Drives one device of a gesture run by sending requests to its RPA agent. The runner copies its
 * settings, checks the connection, reads the screen size, optionally wakes the screen and opens an
 * app, then plays queued rounds until the queue is empty, a stop is seen or too many gestures have
 * failed. Progress goes into the shared run state through short holds of the run's lock, never
 * across a network call or a sleep. Stop and pause flags are polled between steps, and a quitting
 * console parks the runner instead of finishing it.
 */
#include "gesture/gesture_runner.hpp"

#include "gesture/rpa_agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vornale {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds gesture_ms(std::uint64_t ms) {
  // Keeps both the cast to a signed count and later clock arithmetic in range. The cap is
  // 3,153,600,000,000 ms, which still fits a signed 64-bit count of nanoseconds.
  constexpr std::uint64_t CAP = 100ULL * 365 * 24 * 3600 * 1000;  // a century
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, CAP)));
}

int gesture_pixel(double fraction, int size) {
  double v = fraction * static_cast<double>(size);
  // Written as a negated comparison because every comparison with NaN is false, so v < 0 would let
  // it through to llround.
  if (!(v >= 0)) v = 0;  // negative (or not a number)
  v = std::min(v, static_cast<double>(size));
  const long long px = std::llround(v);  // halves away from zero
  // The last valid pixel is size - 1. On a width of 1080, 0.5 gives 540, while 1.0 gives 1080 and
  // is pulled back to 1079. A size of 0 yields 0.
  return static_cast<int>(std::clamp<long long>(px, 0, std::max(size - 1, 0)));
}

std::string gesture_round_summary(const PlanRound& r) {
  std::string out = "起手 " + std::to_string(r.hesitation_ms) + "ms";
  if (!r.gestures.empty()) {
    out += " · " + r.gestures.front().kind + " " + std::to_string(r.gestures.front().duration_ms) + "ms";
  }
  if (r.gestures.size() > 1) out += " · 共 " + std::to_string(r.gestures.size()) + " 个手势";
  // Rounds to tenths of a second in integers: 1250 ms gives 12 plus 1 for the remaining 50, shown
  // as 1.3s, and 2000 ms gives 20, shown as 2s.
  const std::uint64_t tenths = r.interval_ms / 100 + (r.interval_ms % 100 >= 50 ? 1 : 0);
  out += " · 间隔 " + std::to_string(tenths / 10);
  if (tenths % 10) out += "." + std::to_string(tenths % 10);
  out += "s";
  if (r.long_pause_ms > 0) out += " · 长停顿 +" + std::to_string(r.long_pause_ms / 1000) + "s";
  return out;
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple returns the timer's error as a value, so a cancelled wait ends quietly instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A device's place inside a round, held from the round's first gesture until the round is counted. Taken only
// while the console is not quitting: the quit waits for the places held, then saves.
class RoundInPlay {
 public:
  explicit RoundInPlay(GestureRun& run) : run_(run) {
    // The place is counted before the quitting flag is read. In the other order, a quit could
    // start between the two steps, see no places held and save while this device went on into a
    // round.
    run_.rounds_in_play.fetch_add(1);
    if (run_.quitting.load()) release();
  }
  ~RoundInPlay() { release(); }
  RoundInPlay(const RoundInPlay&) = delete;
  RoundInPlay& operator=(const RoundInPlay&) = delete;

  bool held() const { return held_; }
  void release() {
    // Makes release safe to repeat: play_round gives the place back early and the destructor calls
    // this again, yet the count drops once.
    if (!held_) return;
    held_ = false;
    run_.rounds_in_play.fetch_sub(1);
  }

 private:
  GestureRun& run_;
  bool held_ = true;
};

class Runner {
 public:
  Runner(GestureRunPtr run, std::size_t index) : run_(std::move(run)), index_(index) {}

  asio::awaitable<void> run() {
    // Must come first, since it fills in the device's stop and pause flags, which stopped() and
    // paused() dereference.
    if (!read_start()) co_return;
    http::ClientSettings settings;
    settings.timeout = GESTURE_REQUEST_LIMIT;
    settings.max_redirects = 0;
    auto client = http::Client::create(settings);
    if (!client) {
      set("failed", "HTTP 客户端创建失败: " + client.error());
      co_return;
    }
    client_ = *client;
    set("preparing", "预检中");
    log("预检 " + machine_ + " …");
    const bool passed = co_await precheck();
    if (!passed) co_return;
    const bool sized = co_await read_screen_size();
    if (!sized) co_return;
    if (wake_) co_await wake();
    if (!open_app_.empty()) co_await open_app();
    co_await replay();
  }

 private:
  // ---- shared state, one short hold of the run's lock each ----
  template <class F>
  bool with_device(F f) {
    // The callback runs with the run's lock held, so it must not call set or log, which would ask
    // for the same lock again. Callbacks that need a log line use gesture_run_log directly. False
    // means the lock was broken and nothing was changed.
    auto lock = run_->state.lock();
    if (!lock) return false;
    f(**lock, (*lock)->devices[index_]);
    return true;
  }
  void set(const std::string& phase, const std::string& message) {
    with_device([&](GestureRunState&, GestureDeviceState& d) {
      d.phase = phase;
      d.message = message;
    });
  }
  void log(const std::string& text) {
    with_device([&](GestureRunState& s, GestureDeviceState&) { gesture_run_log(s, "[" + label_ + "] " + text); });
  }
  // Either flag is enough: one ends the whole run, the other just this device. Both are atomics,
  // so polling needs no lock.
  bool stopped() const { return run_->stop_flag->load() || device_stop_->load(); }
  bool paused() const { return run_->pause_flag->load() || device_pause_->load(); }

  // The console is quitting: the device sends nothing more and keeps its state, so the last save shows it as it
  // was when the process ended around it. Never returns.
  asio::awaitable<void> hold_for_exit() {
    for (;;) co_await sleep_for(gesture_ms(GESTURE_WAIT_SLICE_MS));
  }

  bool read_start() {
    return with_device([&](GestureRunState&, GestureDeviceState& d) {
      machine_ = d.machine;
      host_ = d.host_ip;
      label_ = d.label;
      // Copies the shared pointer, not the value, so a later change to the device's flag is seen
      // here.
      device_stop_ = d.stop_flag;
      device_pause_ = d.pause_flag;
      open_app_ = run_->open_app;
      wake_ = run_->wake_screen;
      concurrency_ = run_->concurrency;
    });
  }

  // One agent call with the parameters put in params_ (g++ 12 destroys temporaries of a co_await expression
  // twice, so callers pass nothing that owns memory).
  asio::awaitable<Result<Json>> post(const char* path) {
    std::string host = host_, machine = machine_, p = path;
    // Taking the parameters out leaves an empty object behind, so a call that sets none, such as
    // the connection check, does not resend those of the call before.
    Json params = std::exchange(params_, Json::object());
    auto r = co_await rpa_agent_post(*client_, std::move(host), std::move(machine), std::move(p), std::move(params));
    co_return r;
  }
  asio::awaitable<Result<bool>> screen_on() {
    std::string host = host_, machine = machine_;
    auto r = co_await rpa_agent_is_screen_on(*client_, std::move(host), std::move(machine));
    co_return r;
  }

  // True when the time ran out, false when a stop was seen. A pause holds the remaining time.
  asio::awaitable<bool> interruptible_wait(std::uint64_t ms, bool countdown) {
    if (countdown) show_next(ms);
    std::uint64_t left = ms;
    for (;;) {
      // A wait of 0 ms returns at once but still reports a stop, so callers can use the result as
      // their stop check even when there is nothing to wait for.
      if (left == 0) co_return !stopped();
      if (stopped()) co_return false;
      if (paused()) {
        // Time spent paused is not taken off left. A wait paused with 3000 ms to go still has 3000
        // ms to go on resuming.
        if (countdown) show_next(left);
        co_await sleep_for(gesture_ms(GESTURE_WAIT_SLICE_MS));
        continue;
      }
      // Short slices bound how long a stop or pause goes unnoticed; the last slice is cut to what
      // is left.
      const std::uint64_t slice = std::min(left, GESTURE_WAIT_SLICE_MS);
      co_await sleep_for(gesture_ms(slice));
      left -= slice;
      if (countdown) show_next(left);
    }
  }
  void show_next(std::uint64_t ms) {
    with_device([&](GestureRunState&, GestureDeviceState& d) { d.next_in_ms = ms; });
  }

  asio::awaitable<bool> precheck() {
    // Each attempt needs check, connect and the screen query to succeed in turn. Whether the
    // screen is on does not matter here, only that the agent answered. The pauses between attempts
    // are 2 s and then 4 s, with none after the third.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (stopped()) {
        set("stopped", "已停止（预检阶段）");
        co_return false;
      }
      bool ok = false;
      auto check = co_await post("/rpa/check");
      if (!check) {
        log("check 失败: " + check.error());
      } else {
        auto connect = co_await post("/rpa/connect");
        if (!connect) {
          log("connect 失败: " + connect.error());
        } else {
          auto on = co_await screen_on();
          if (!on) {
            log("亮屏实探失败: " + on.error());
          } else {
            log(std::string("已注册连接（") + (*on ? "设备亮屏" : "设备息屏") + "）");
            ok = true;
          }
        }
      }
      if (ok) co_return true;
      if (attempt < 3) {
        const std::uint64_t wait_ms = attempt == 1 ? 2000 : 4000;
        log(std::to_string(wait_ms / 1000) + "s 后重试（第 " + std::to_string(attempt) + " 轮）");
        const bool waited = co_await interruptible_wait(wait_ms, false);
        if (!waited) {
          set("stopped", "已停止（预检阶段）");
          co_return false;
        }
      }
    }
    // The log line and the failed state are written in one hold of the lock, so a snapshot cannot
    // show one without the other.
    with_device([&](GestureRunState& s, GestureDeviceState& d) {
      gesture_run_log(s, "[" + label_ + "] 预检失败，该台已熔断");
      d.phase = "failed";
      d.fails = 3;
      d.message = "预检失败（连接不上 RPA agent）";
    });
    co_return false;
  }

  asio::awaitable<bool> read_screen_size() {
    std::string output;
    params_ = Json{{"cmd", "wm size"}};
    auto r = co_await post("/rpa/shell");
    if (r && r->is_object()) {
      auto it = r->find("output");
      if (it != r->end() && it->is_string()) output = it->get<std::string>();
    }
    const auto size = parse_wm_size(output);
    if (!size || size->first <= 0 || size->second <= 0) {
      set("failed", "wm size 解析失败");
      log("wm size 解析失败");
      co_return false;
    }
    // Gesture points are fractions of a portrait screen, so a wider than tall size is refused. A
    // square screen passes.
    if (size->first > size->second) {
      set("failed", "设备处于横屏（" + std::to_string(size->first) + "×" + std::to_string(size->second) +
                        "），手势按竖屏录制，暂不支持");
      log("横屏，跳过");
      co_return false;
    }
    width_ = size->first;
    height_ = size->second;
    log("物理坐标空间 " + std::to_string(width_) + "×" + std::to_string(height_));
    co_return true;
  }

  asio::awaitable<void> wake() {
    auto on = co_await screen_on();
    // The power key toggles the screen, so it is pressed only when the agent clearly reports the
    // screen off. If the query fails, pressing it might turn a lit screen off.
    if (!on || *on) co_return;
    log("设备息屏，发一次电源键唤醒…");
    params_ = Json{{"code", 26}};
    auto ignored = co_await post("/rpa/key");
    (void)ignored;
    co_await sleep_for(std::chrono::milliseconds(800));
  }

  asio::awaitable<std::string> foreground() {
    static const char* const COMMANDS[] = {"dumpsys activity activities | grep -m1 topResumedActivity",
                                           "dumpsys window | grep mCurrentFocus | grep -v null"};
    // The second command is tried when the first fails or prints only whitespace. An empty result
    // means that neither named a window.
    for (const char* cmd : COMMANDS) {
      params_ = Json{{"cmd", cmd}};
      auto r = co_await post("/rpa/shell");
      if (!r || !r->is_object()) continue;
      auto it = r->find("output");
      if (it == r->end() || !it->is_string()) continue;
      const std::string text = trim(it->get<std::string>());
      if (!text.empty()) co_return text;
    }
    co_return std::string();
  }
  static std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
  }

  asio::awaitable<void> open_app() {
    bool opened = false;
    for (int attempt = 1; attempt <= 3 && !opened; ++attempt) {
      if (stopped()) break;
      const std::string tries = std::to_string(attempt) + "/3";
      params_ = Json{{"pkg", open_app_}};
      auto r = co_await post("/rpa/open_app");
      if (!r) {
        log("打开应用失败，重试 " + tries);
        co_await sleep_for(std::chrono::milliseconds(800));
        continue;
      }
      co_await sleep_for(std::chrono::milliseconds(1200));
      const std::string front = co_await foreground();
      // The command prints a whole line about the window, so the package name is searched for
      // within it rather than compared.
      if (front.find(open_app_) != std::string::npos) {
        log("已打开应用 " + open_app_);
        opened = true;
        break;
      }
      log("前台不是 " + open_app_ + "（当前 " + (front.empty() ? std::string("未知") : front) + "），重试 " + tries);
      co_await sleep_for(std::chrono::milliseconds(800));
    }
    // Not fatal: replay follows whether or not the app came to the front.
    if (!opened) log("打开应用没成功（继续跑）");
  }

  Json at(const NormPoint& p) const { return Json{{"x", gesture_pixel(p.nx, width_)}, {"y", gesture_pixel(p.ny, height_)}}; }
  Json touch(const char* action, const NormPoint& p) const {
    Json j = at(p);
    j["action"] = action;
    return j;
  }

  // The gesture's outcome: nothing, or the failure text.
  asio::awaitable<Result<void>> play(const PlanGesture& g) {
    const NormPoint centre{0.5, 0.5, 0};
    const NormPoint end = g.points.empty() ? centre : g.points.back();
    const NormPoint start = g.points.empty() ? end : g.points.front();
    if (g.kind == "tap") {
      params_ = at(start);
      auto r = co_await post("/rpa/click");
      if (!r) co_return r.failure();
      co_return Result<void>();
    }
    if (g.kind == "long_press") {
      params_ = at(start);
      // Holds the press between 300 and 3000 ms, so a recorded 120 becomes 300.
      params_["duration"] = std::clamp<std::uint64_t>(g.duration_ms, 300, 3000);
      auto r = co_await post("/rpa/long_press");
      if (!r) co_return r.failure();
      co_return Result<void>();
    }
    if (g.kind == "path" && g.points.size() >= 3) {
      params_ = touch("down", g.points.front());
      auto down = co_await post("/rpa/touch");
      if (!down) co_return down.failure();
      const auto path_start = Clock::now();
      std::optional<std::string> failed;
      for (std::size_t i = 1; i < g.points.size(); ++i) {
        if (stopped()) break;
        // Due times are measured from the start of the path, not from the previous move, so slow
        // requests do not add up. With points at 100 and 200 ms, a first move that takes 60 ms
        // still leaves the second due at 200; a late move is sent at once.
        const auto due = path_start + gesture_ms(g.points[i].t);
        if (Clock::now() < due) co_await sleep_until(due);
        params_ = touch("move", g.points[i]);
        auto move = co_await post("/rpa/touch");
        if (!move) {
          failed = move.error();
          break;
        }
      }
      // Sent after a stop or a failed move as well, because the earlier "down" would otherwise
      // leave the touch pressed. Its own result is dropped so that the move's error is the one
      // reported.
      params_ = touch("up", g.points.back());
      auto up = co_await post("/rpa/touch");
      (void)up;
      if (failed) co_return fail(*failed);
      co_return Result<void>();
    }
    params_ = Json::object();
    params_["x1"] = gesture_pixel(start.nx, width_);
    params_["y1"] = gesture_pixel(start.ny, height_);
    params_["x2"] = gesture_pixel(end.nx, width_);
    params_["y2"] = gesture_pixel(end.ny, height_);
    params_["duration"] = std::clamp<std::uint64_t>(g.duration_ms, 150, 1500);
    auto r = co_await post("/rpa/swipe");
    if (!r) co_return r.failure();
    co_return Result<void>();
  }

  std::optional<PlanRound> take_round() {
    std::optional<PlanRound> out;
    with_device([&](GestureRunState&, GestureDeviceState& d) {
      if (d.pending_rounds.empty()) return;
      // The round leaves the queue before it is played, so remaining in a snapshot does not
      // include the round in progress.
      out = std::move(d.pending_rounds.front());
      d.pending_rounds.pop_front();
    });
    return out;
  }

  // Plays one round; false when the device is to end (stop or breaker).
  asio::awaitable<bool> play_round(const PlanRound& round) {
    const bool hesitated = co_await interruptible_wait(round.hesitation_ms, false);
    if (!hesitated) co_return false;
    // Taken after the hesitation, so a quitting console does not wait for a device that has sent
    // no gesture yet.
    RoundInPlay in_play(*run_);
    if (!in_play.held()) co_await hold_for_exit();
    const auto round_start = Clock::now();
    std::uint32_t failures = 0;
    for (std::size_t i = 0; i < round.gestures.size(); ++i) {
      if (stopped()) break;
      const PlanGesture& g = round.gestures[i];
      const auto began = Clock::now();
      auto outcome = co_await play(g);
      if (!outcome) {
        ++failures;
        log("手势 " + std::to_string(i + 1) + " 失败：" + outcome.error());
      } else if (g.kind == "path") {
        // Compares real time with the recorded duration plus an allowance; an overrun is only
        // logged and does not count as a failure.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        if (static_cast<std::uint64_t>(elapsed) > g.duration_ms + GESTURE_PATH_ALLOWANCE_MS) {
          log("path 实际耗时 " + std::to_string(elapsed) + "ms（标称 " + std::to_string(g.duration_ms) +
              "ms，agent 排队开销）");
        }
      }
      // Entry i is the gap after gesture i. The list may be shorter than the gestures, and a
      // missing or zero entry means no wait.
      if (i < round.gap_ms.size() && round.gap_ms[i] != 0) {
        const bool gapped = co_await interruptible_wait(round.gap_ms[i], false);
        if (!gapped) break;
      }
    }
    if (failures > 0) {
      bool broken = false;
      with_device([&](GestureRunState&, GestureDeviceState& d) {
        d.fails += failures;
        d.message = "手势失败";
        if (d.fails >= 3) {
          d.phase = "failed";
          d.message = "连续失败 3 次，该台已熔断";
          broken = true;
        }
      });
      // Logged after the callback has returned, since log takes the lock itself. Leaving here
      // skips the count below, and the destructor gives back the place in play.
      if (broken) {
        log("连续失败 3 次，熔断该台");
        co_return false;
      }
    }
    const std::string summary = gesture_round_summary(round);
    with_device([&](GestureRunState& s, GestureDeviceState& d) {
      ++d.round;
      d.last_sample = summary;
      d.phase = "running";
      d.message.clear();
      gesture_run_log(s, "[" + label_ + "] 第 " + std::to_string(d.round) + " 轮完成 · " + summary);
    });
    // The round is now counted, so the place is given up before the long waits; otherwise a quit
    // would have to sit through them.
    in_play.release();
    if (round.long_pause_ms > 0) {
      log("偶发长停顿 " + std::to_string(round.long_pause_ms / 1000) + "s");
      const bool rested = co_await interruptible_wait(round.long_pause_ms, false);
      if (!rested) co_return false;
    }
    const auto took = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - round_start).count()));
    // The interval runs from the first gesture, so gestures, gaps and the long pause are taken off
    // it. With an interval of 10000 and 3200 used, 6800 remain; if more was used than the
    // interval, the rest is 0 instead of wrapping around.
    const std::uint64_t rest = round.interval_ms > took ? round.interval_ms - took : 0;
    const bool waited = co_await interruptible_wait(rest, true);
    co_return waited;
  }

  asio::awaitable<void> replay() {
    std::size_t planned = 0;
    with_device([&](GestureRunState&, GestureDeviceState& d) {
      d.phase = "running";
      d.message.clear();
      planned = d.pending_rounds.size();
    });
    log("开跑（并发上限 " + std::to_string(concurrency_) + "，计划 " + std::to_string(planned) + " 轮）");
    for (;;) {
      if (run_->quitting.load()) co_await hold_for_exit();
      // Stop is tested along with pause so that a paused device can still be ended.
      while (paused() && !stopped()) {
        with_device([](GestureRunState&, GestureDeviceState& d) { d.phase = "paused"; });
        co_await sleep_for(gesture_ms(GESTURE_WAIT_SLICE_MS));
      }
      if (stopped()) break;
      with_device([](GestureRunState&, GestureDeviceState& d) {
        // Restores only a paused phase, so other phases are left as they were.
        if (d.phase == "paused") d.phase = "running";
      });
      auto round = take_round();
      if (!round) break;
      const bool go_on = co_await play_round(*round);
      if (!go_on) break;
    }
    // Checked again because the loop may have ended while the console was quitting; finish would
    // send a touch and change the phase that the last save should show.
    if (run_->quitting.load()) co_await hold_for_exit();
    co_await finish();
  }

  asio::awaitable<void> finish() {
    std::string phase = "stopped";
    std::uint32_t rounds = 0;
    with_device([&](GestureRunState&, GestureDeviceState& d) {
      phase = d.phase;
      rounds = d.round;
    });
    // A failed device keeps its phase and message and is sent nothing more. Otherwise a final "up"
    // at the centre lifts any touch still held, and its result is ignored. A queue that simply ran
    // out also ends as stopped.
    if (phase != "failed") {
      params_ = touch("up", NormPoint{0.5, 0.5, 0});
      auto up = co_await post("/rpa/touch");
      (void)up;
      set("stopped", "已停止");
    }
    log("结束（" + std::to_string(rounds) + " 轮）");
  }

  GestureRunPtr run_;
  std::size_t index_;
  std::string machine_, host_, label_, open_app_;
  bool wake_ = false;
  std::uint64_t concurrency_ = 1;
  Flag device_stop_, device_pause_;
  std::shared_ptr<http::Client> client_;
  Json params_ = Json::object();
  int width_ = 0, height_ = 0;
};

}  // namespace

asio::awaitable<void> gesture_device_runner(GestureRunPtr run, std::size_t index) {
  // The Runner lives in this coroutine's frame, so it outlasts the member coroutines that use it,
  // and its shared pointer keeps the run alive. The index must be valid for the run's device list,
  // as it is used without a bounds check.
  Runner runner(std::move(run), index);
  co_await runner.run();
}

}  // namespace vornale
