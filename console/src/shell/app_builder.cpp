/*
 * Gathers the handlers and options in parts_ and passes them to the GTK application. Plugins add
 * up, while calling another setter again replaces its earlier value. build moves parts_ away, so a
 * builder serves for one build.
 */
#include "shell/app.hpp"

#include "shell/gtk/gtk_app.hpp"

#include <string_view>

namespace vornale {

AppBuilder& AppBuilder::plugin(Plugin p) {
  parts_.plugins.push_back(p);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_.invoke = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_.window_event = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::launch_options(LaunchOptions options) {
  parts_.launch = std::move(options);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
  return make_gtk_app(std::move(context), std::move(parts_));
}

LaunchOptions parse_launch_options(int argc, char** argv) {
  LaunchOptions o;
  for (int i = 0; i < argc; ++i) {
    o.argv.emplace_back(argv[i]);
    // Index 0 is the program's own name, so it is kept for a restart but not read as an option.
    if (i > 0 && std::string_view(argv[i]) == "--automation") o.automation = true;
  }
  return o;
}

}  // namespace vornale
