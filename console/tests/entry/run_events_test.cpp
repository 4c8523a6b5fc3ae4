/*
 * Checks what the application's run events set off. READY and an exit request with nothing to
 * restore leave adb running; only the final EXIT calls the stop hook, with a soft stop. The same
 * event marks registered gesture runs as quitting, and window events must not start the exit
 * restore.
 */
#include "entry/run_events.hpp"

#include "common/fake_app.hpp"

#include "entry/exit_hold.hpp"
#include "gesture/gesture_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

using test::FakeApp;

TEST(RunEvents, FinalExitStopsAdbOnceWithAppExit) {
  std::vector<std::string> stops;
  // The hook is installed globally and captures `stops` by reference, so it has to be cleared
  // before this test returns.
  set_adb_stop_hook([&](std::string_view reason, bool hard) {
    stops.push_back(std::string(reason) + (hard ? " hard" : " soft"));
  });
  FakeApp app;
  RunEvent ready{RunEventKind::READY, nullptr, 0};
  on_run_event(app, ready);
  ExitRequest request(std::nullopt);
  RunEvent asked{RunEventKind::EXIT_REQUESTED, &request, 0};
  on_run_event(app, asked);
  EXPECT_FALSE(request.held());  // the stand-ins have nothing to restore
  EXPECT_TRUE(stops.empty());
  RunEvent exit{RunEventKind::EXIT, nullptr, 0};
  on_run_event(app, exit);
  EXPECT_EQ(stops, (std::vector<std::string>{"app-exit soft"}));
  set_adb_stop_hook(nullptr);
  on_run_event(app, exit);  // no hook installed: nothing to call, nothing fails
  EXPECT_EQ(stops.size(), 1u);
}

TEST(RunEvents, FinalExitHoldsTheGestureRunsForTheirLastSave) {
  FakeApp app;
  auto registry = std::make_shared<GestureRunRegistry>();
  app.states().manage(registry);
  RunPlan plan{"手势Q", "", 1, 0, false, "", {PlanDevice{"m1", "127.0.0.2", "", {PlanRound{}}}}};
  // The registry and the test share this run, so the flag set through the app's state shows here.
  auto run = gesture_run_make(plan, "grun_exit", 1);
  ASSERT_EQ(gesture_run_insert_new(*registry, run), Insert::DONE);
  RunEvent exit{RunEventKind::EXIT, nullptr, 0};
  on_run_event(app, exit);
  EXPECT_TRUE(run->quitting.load());
}

TEST(RunEvents, WindowEventsOtherThanDestroyedAreIgnored) {
  FakeApp app;
  for (auto kind : {WindowEventKind::DESTROYED, WindowEventKind::CLOSE_REQUESTED, WindowEventKind::RESIZED}) {
    window_event_handler(app, WindowEvent{kind, "cloud-control-127-0-0-2-30000"});
  }
  // The flag is process-wide, so this also relies on earlier tests leaving it clear.
  EXPECT_FALSE(exit_restore_started.load());
}

}  // namespace
}  // namespace vornale
