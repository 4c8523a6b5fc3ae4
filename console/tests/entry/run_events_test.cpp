#include "entry/run_events.hpp"

#include "entry/exit_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

class FakeApp : public AppHandle {
 public:
  StateRegistry& states() override { return states_; }
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
  std::optional<std::filesystem::path> app_data_dir() override { return std::nullopt; }
  Result<void> allow_asset_directory(const std::filesystem::path&) override { return {}; }
  void hide_window_buttons(std::string_view) override {}
  void request_exit(int) override {}

 private:
  StateRegistry states_;
};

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
