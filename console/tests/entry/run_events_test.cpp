#include "entry/run_events.hpp"

#include "common/fake_app.hpp"

#include "entry/exit_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

using test::FakeApp;

TEST(RunEvents, FinalExitStopsAdbOnceWithAppExit) {
  std::vector<std::string> stops;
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

TEST(RunEvents, WindowEventsOtherThanDestroyedAreIgnored) {
  FakeApp app;
  for (auto kind : {WindowEventKind::DESTROYED, WindowEventKind::CLOSE_REQUESTED, WindowEventKind::RESIZED}) {
    window_event_handler(app, WindowEvent{kind, "cloud-control-127-0-0-2-30000"});
  }
  EXPECT_FALSE(exit_restore_started.load());
}

}  // namespace
}  // namespace vornale
