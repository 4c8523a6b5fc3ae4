/*
 * Checks when a request to exit is held back so that keyboard restores can run first. Most tests
 * feed on_exit_requested counts through hooks and look at three outcomes: whether the request is
 * held, whether the started flag is set and which exit code the restore task receives. The flag
 * carries the state between requests: once it is set, later ones pass and no second task starts.
 * The last test uses the real keyboard hooks and the process-wide flag, and waits for the task to
 * ask for the exit itself.
 */
#include "entry/exit_hold.hpp"

#include "common/fake_app.hpp"
#include "ime/keyboard_sessions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

namespace vornale {
namespace {

using test::FakeApp;

// Stands in for the keyboard side. The hooks capture `this`, so the object must outlive them; they
// read the counts at call time and record each start.
struct Keyboard {
  Result<std::size_t> pending = std::size_t{0};
  std::optional<std::size_t> live;  // nothing: the session registry is not registered
  std::vector<int> started;         // exit codes handed to the restore task

  ExitHoldHooks hooks() {
    ExitHoldHooks h;
    h.pending_restores = [this](AppHandle&) { return pending; };
    h.live_sessions = [this](AppHandle&) { return live; };
    h.start_restore_task = [this](AppHandle&, int code) { started.push_back(code); };
    return h;
  }
};

TEST(ExitHold, FirstRequestWithWorkToDoIsHeldOnce) {
  struct Case {
    const char* name;
    Result<std::size_t> pending;
    std::optional<std::size_t> live;
    std::optional<int> code;
    bool held;
    bool started;
    int kept_code;
  };
  // Either count above zero starts the task, and a missing exit code becomes 0. A restart request
  // also starts it but is let through.
  const Case CASES[] = {
      {"nothing pending, no registry", std::size_t{0}, std::nullopt, 0, false, false, 0},
      {"nothing pending, no live sessions", std::size_t{0}, std::size_t{0}, std::nullopt, false, false, 0},
      {"failed read counts as none", fail("输入法恢复记录损坏，已保留原文件"), std::nullopt, 3, false, false, 0},
      {"pending records, no live sessions", std::size_t{2}, std::size_t{0}, 5, true, true, 5},
      {"pending records, registry missing", std::size_t{1}, std::nullopt, std::nullopt, true, true, 0},
      {"live sessions only, code kept", std::size_t{0}, std::size_t{3}, 7, true, true, 7},
      {"no code keeps 0", std::size_t{0}, std::size_t{1}, std::nullopt, true, true, 0},
      {"restart is never held but starts the task", std::size_t{0}, std::size_t{1}, RESTART_EXIT_CODE, false, true,
       RESTART_EXIT_CODE},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    Keyboard kb{c.pending, c.live, {}};
    // A fresh flag for each case, as one already set would let the request pass without starting
    // anything.
    std::atomic<bool> started{false};
    ExitRequest request(c.code);
    on_exit_requested(app, request, kb.hooks(), started);
    EXPECT_EQ(request.held(), c.held);
    EXPECT_EQ(started.load(), c.started);
    if (c.started) {
      ASSERT_EQ(kb.started.size(), 1u);
      EXPECT_EQ(kb.started[0], c.kept_code);
    } else {
      EXPECT_TRUE(kb.started.empty());
    }
  }
}

TEST(ExitHold, SecondRequestGoesThrough) {
  FakeApp app;
  Keyboard kb{std::size_t{1}, std::size_t{1}, {}};
  std::atomic<bool> started{false};
  ExitRequest first(std::nullopt);
  on_exit_requested(app, first, kb.hooks(), started);
  EXPECT_TRUE(first.held());
  // A second quit while the task runs, and the task's own request later: neither is held.
  ExitRequest second(std::nullopt);
  on_exit_requested(app, second, kb.hooks(), started);
  EXPECT_FALSE(second.held());
  ExitRequest from_task(0);
  on_exit_requested(app, from_task, kb.hooks(), started);
  EXPECT_FALSE(from_task.held());
  EXPECT_EQ(kb.started.size(), 1u);
  EXPECT_TRUE(started.load());
}

TEST(ExitHold, KeyboardHooksHoldOnceAnySessionEverExisted) {
  const auto data = std::filesystem::temp_directory_path() / ("exit_hold_" + std::to_string(::getpid()));
  FakeApp app(data);
  // The calls below pass no flag and so use the process-wide one, which must be clear for the hold
  // to be seen.
  exit_restore_started = false;
  ExitRequest unregistered(0);
  on_exit_requested(app, unregistered, keyboard_exit_hooks());
  EXPECT_FALSE(unregistered.held());

  auto sessions = std::make_shared<ImeSessions>();
  app.states().manage(sessions);
  ExitRequest nothing(0);
  on_exit_requested(app, nothing, keyboard_exit_hooks());
  EXPECT_FALSE(nothing.held());

  // A session that was only ever closed still counts: the pass runs, then the task asks to exit.
  close_ime_sessions(*sessions, {"main/s1"});
  ExitRequest quit(4);
  on_exit_requested(app, quit, keyboard_exit_hooks());
  EXPECT_TRUE(quit.held());
  EXPECT_TRUE(exit_restore_started.load());
  // The task finishes in its own time, so this polls for up to 2 seconds (200 waits of 10 ms) and
  // ends early once a code arrives.
  for (int i = 0; i < 200 && app.exit_codes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app.exit_codes(), std::vector<int>{4});
  exit_restore_started = false;  // process-wide: later tests start from a fresh process state
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace vornale
