#pragma once
// The GTK application: windows with web views, the page bridge, the schemes, the exit path. Everything here
// runs on the main thread unless a method says otherwise.
#include "shell/app.hpp"
#include "shell/asset_scope.hpp"
#include "shell/download_reservations.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_liveness.hpp"
#include "shell/path_commands.hpp"
#include "shell/reload_budget.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vornale {

// The desktop file manager shows the item selected (framework_commands.cpp).
void reveal_in_folder(const std::string& path);

class Responder;

// The drag whose file paths a window holds (a reference, so its address names only that drag).
class HeldDrag {
 public:
  HeldDrag() = default;
  HeldDrag(const HeldDrag&) = delete;
  HeldDrag& operator=(const HeldDrag&) = delete;
  ~HeldDrag() { reset(nullptr); }
  void reset(GdkDragContext* context) {
    if (context) g_object_ref(context);
    if (context_) g_object_unref(context_);
    context_ = context;
  }
  GdkDragContext* get() const { return context_; }

 private:
  GdkDragContext* context_ = nullptr;
};

struct ShellWindow {
  WindowId id = 0;
  std::string label;
  GtkWidget* window = nullptr;          // owned by GTK (destroyed with the window)
  WebKitWebView* view = nullptr;        // child of window
  WebKitUserContentManager* content = nullptr;  // held by view
  std::uint64_t page = 0;               // generation of the committed page
  bool closing = false;
  std::string followed_link;  // the last outside link the user followed in this window, until its response
  ReloadBudget reloads;       // restarts of the page after its web process ended
  int last_width = 0, last_height = 0, last_x = 0, last_y = 0;
  // Files dragged over the view: WebKit fetches their paths when the drag enters; the page hears of them at
  // the release only.
  HeldDrag drag;
  std::vector<std::string> drag_paths;
  bool drop_waiting = false;  // released before the paths arrived
  int drop_x = 0, drop_y = 0;
};

// The bridge's own clipboard calls (not framework commands: every window of the application may make them).
inline constexpr std::string_view PAGE_CLIPBOARD_READ = "shell:clipboard|read_text";
inline constexpr std::string_view PAGE_CLIPBOARD_WRITE = "shell:clipboard|write_text";
bool is_page_clipboard_call(std::string_view command);

// Opens a web, mail or telephone link in the system's handler (the opener's rules).
Result<void> open_with_system(const std::string& url);

class GtkApp;

// Every download a page of this context starts goes to the user's download folder (made when missing) under a
// name no file there has yet, and the window that started it is told how it ended (download_event.hpp).
void save_downloads_in_download_folder(WebKitWebContext* context, GtkApp& app);

class GtkApp final : public App, public AppHandle {
 public:
  GtkApp(AppContext context, AppBuilder::Parts parts);
  ~GtkApp() override;

  Result<void> init();

  // App
  AppHandle& handle() override { return *this; }
  [[noreturn]] void run(RunEventHandler on_run_event) override;

  // AppHandle (any thread)
  StateRegistry& states() override { return states_; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  Result<void> allow_asset_directory(const std::filesystem::path& dir) override;
  void hide_window_buttons(std::string_view label) override;
  std::vector<DeclaredWindow> declared_windows() override;
  void request_exit(int code) override;
  void reveal_in_file_manager(const std::string& path) override;
  std::optional<std::filesystem::path> resource_dir() override;
  bool window_exists(std::string_view label) override;

  // Used by the page transports (any thread).
  PageLiveness& liveness() { return liveness_; }
  void evaluate_in(WindowId window, std::uint64_t page, std::string script);

  // Main thread.
  Result<ShellWindow*> create_window(const WindowConfig& config);
  ShellWindow* find_window(std::string_view label);
  ShellWindow* find_window(WindowId id);
  ShellWindow* find_window(WebKitWebView* view);
  DownloadReservations& download_reservations() { return downloads_; }
  void request_close(ShellWindow& w);
  void destroy_window(ShellWindow& w);
  void emit_text(std::optional<std::string> label, const std::string& event, const std::string& payload_json);

  // Signal targets (main thread).
  void on_page_message(WindowId window, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_page_committed(WindowId window);
  void on_window_destroyed(WindowId window);
  bool on_delete_event(WindowId window);
  void on_configure(WindowId window, int x, int y, int width, int height);
  void on_focus(WindowId window, bool in);
  void on_drag_paths(WindowId window, GdkDragContext* context, std::vector<std::string> paths, guint time);
  gboolean on_drag_drop(WindowId window, GtkWidget* view, GdkDragContext* context, int x, int y, guint time);
  void emit_drop(ShellWindow& w, int x, int y);
  void on_drag_motion(WindowId window, int x, int y, bool entering);
  void on_drag_leave(WindowId window);
  WebKitWebView* automation_view();
  bool on_decide_policy(WindowId window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool on_permission_request(WindowId window, WebKitPermissionRequest* request);
  void on_web_process_ended(WindowId window, WebKitWebProcessTerminationReason reason);

  void serve_app_scheme(WebKitURISchemeRequest* request);
  void serve_asset_scheme(WebKitURISchemeRequest* request);

 private:
  void framework_command(ShellWindow& caller, const std::string& command, const std::string& body,
                         std::shared_ptr<Responder> responder);
  std::optional<std::filesystem::path> base_directory(BaseDirectory which);
  void page_clipboard(const std::string& command, const std::string& body, std::shared_ptr<Responder> responder);
  void window_event(WindowEventKind kind, const std::string& label);
  void exit_requested(std::optional<int> code);
  [[noreturn]] void finish(int code);
  std::string page_url(const std::string& path) const;
  // Whether the web views paint on the CPU ($VORNALE_RENDERING, else the OpenGL renderer probe).
  static bool choose_cpu_rendering();
  void set_default_icon();

  AppContext context_;
  AppBuilder::Parts parts_;
  StateRegistry states_;
  AssetScope asset_scope_;
  PageLiveness liveness_;
  EventHub events_;
  DownloadReservations downloads_;
  std::string invoke_key_;
  std::string bridge_script_template_;
  std::string painting_ = "gpu";  // "cpu" or "gpu", told to every page

  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::map<WindowId, std::unique_ptr<ShellWindow>> windows_;
  std::mutex open_labels_mutex_;
  std::set<std::string, std::less<>> open_labels_;  // labels of windows_, readable from any thread
  WindowId next_window_ = 1;
  RunEventHandler on_run_event_;
  bool exiting_ = false;
  bool running_ = false;
  std::optional<int> final_code_;
};

}  // namespace vornale
