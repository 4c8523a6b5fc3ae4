#pragma once
// The desktop application layer, platform-neutral: a builder collects the handlers, builds the application
// from the context, and run() hands the main thread to the platform's event loop for good.
#include "dispatch/invoke.hpp"
#include "shell/app_context.hpp"
#include "shell/run_event.hpp"
#include "support/app_handle.hpp"
#include "support/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornale {

// Takes a console command; returns false when no command has that name (the shell then answers "Command {}
// not found"). Called on the main thread.
using InvokeHandler = std::function<bool(Invoke&&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
using WindowEventHandler = std::function<void(AppHandle&, const WindowEvent&)>;
using SetupHook = std::function<Result<void>(AppHandle&)>;

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop; the first ready event creates nothing more but runs the setup hook. Never returns:
  // the process ends with the final exit code (or restarts).
  [[noreturn]] virtual void run(RunEventHandler on_run_event) = 0;
};

enum class Plugin { OPENER, DIALOG, UPDATER };

struct LaunchOptions {
  bool automation = false;         // driven by WebKitWebDriver: only then is automation allowed
  std::vector<std::string> argv;   // for a restart
};

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin p);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& launch_options(LaunchOptions options);

  // Creates the platform application (GTK must be initialisable: a display is needed).
  Result<std::unique_ptr<App>> build(AppContext context);

  struct Parts {
    std::vector<Plugin> plugins;
    InvokeHandler invoke;
    WindowEventHandler window_event;
    SetupHook setup;
    LaunchOptions launch;
  };

 private:
  Parts parts_;
};

// "--automation" among the arguments.
LaunchOptions parse_launch_options(int argc, char** argv);

}  // namespace vornale
