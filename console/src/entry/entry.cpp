#include "entry/entry.hpp"

#include "entry/context_thread.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vornale {

namespace {

constexpr const char* CONTEXT_THREAD_TEXT = "unable to create thread with 8MiB stack";
constexpr const char* CONTEXT_FAILED_TEXT = "failed to create the generated application context";
constexpr const char* BUILD_FAILED_TEXT = "error while building the application: ";
constexpr int FATAL_EXIT_CODE = 101;

SetupHook& setup_hook_slot() {
  static SetupHook hook;
  return hook;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(FATAL_EXIT_CODE);
}

}  // namespace

void set_setup_hook(SetupHook hook) { setup_hook_slot() = std::move(hook); }

void run(int argc, char** argv, InvokeHandler dispatcher) {
  AppBuilder builder;
  builder.plugin(Plugin::OPENER)
      .plugin(Plugin::DIALOG)
      .plugin(Plugin::UPDATER)
      .invoke_handler(std::move(dispatcher))
      .on_window_event(window_event_handler)
      .launch_options(parse_launch_options(argc, argv));
  if (setup_hook_slot()) builder.setup(setup_hook_slot());

  std::optional<AppContext> context;
  const ThreadRun ran = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "app-context",
                                                 [&] { context.emplace(generated_context(embedded_assets())); });
  if (ran == ThreadRun::NOT_STARTED) fatal(CONTEXT_THREAD_TEXT);
  if (ran == ThreadRun::FAILED || !context) fatal(CONTEXT_FAILED_TEXT);

  auto app = builder.build(std::move(*context));
  if (!app) fatal(BUILD_FAILED_TEXT + app.error());
  (*app)->run(on_run_event);
  std::abort();  // run() ends the process itself
}

}  // namespace vornale
