/*
 * Runs the application on GTK: it sets up one WebKit context, opens the declared windows and
 * carries traffic between their pages and the program. Signal trampolines receive a window id and
 * go through the_app, which looks the window up again, so a late signal for a closed window finds
 * nothing. Page messages pass the checks in on_page_message and are then routed by command name;
 * events travel back through emit_text to the windows that listen. init must succeed before run,
 * and run ends the process, through finish or a failure exit.
 */
#include "shell/gtk/gtk_app.hpp"

#include "shell/acl.hpp"
#include "shell/asset_server.hpp"
#include "shell/gtk/gl_probe.hpp"
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page_transport.hpp"
#include "shell/invoke_key.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_call.hpp"
#include "shell/page_script.hpp"
#include "shell/render_mode.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/child_watch.hpp"
#include "support/self_install.hpp"
#include "support/updater_host.hpp"
#include "support/trace_log.hpp"
#include "support/xdg_dirs.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vornale {

namespace {

// The "script-message-with-reply-received" signal in create_window carries this name after its
// "::"; the two must change together.
constexpr const char* MESSAGE_HANDLER = "vornale";
constexpr const char* FOREIGN_PAGE_TEXT = "the command bridge answers only the application's own pages";

// The id itself travels in the pointer value, not the address of anything. Nothing has to be freed
// when a signal is disconnected, and no handler can be left holding a freed ShellWindow.
WindowId window_id_of(gpointer data) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(data)); }
gpointer window_data(WindowId id) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)); }

constexpr int SETUP_FAILED_EXIT_CODE = 101;
constexpr std::chrono::seconds ADB_START_GRACE{10};

GtkApp* the_app = nullptr;  // one application per process; signal trampolines reach it here

struct PageMessage {
  // TRUE claims the message for this handler; the page gets its answer through the reply object,
  // not through the return value.
  static gboolean received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    the_app->on_page_message(window_id_of(data), message, reply);
    return TRUE;
  }
};

// Only the commit counts: from then on the view holds a new document, while the earlier load
// stages still belong to the old one.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) the_app->on_page_committed(window_id_of(data));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) { return the_app->on_delete_event(window_id_of(data)); }

void on_destroy(GtkWidget*, gpointer data) { the_app->on_window_destroyed(window_id_of(data)); }

// The event's own numbers are ignored; position and size are asked from the GTK window, in logical
// units. FALSE lets GTK carry on with its own handling of the event.
gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  the_app->on_configure(window_id_of(data), x, y, w, h);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  the_app->on_focus(window_id_of(data), true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  the_app->on_focus(window_id_of(data), false);
  return FALSE;
}

// The page (its own window.close()) or the automation driver asked to close the view: like any close, it
// goes through the page's close-requested veto.
void on_view_close(WebKitWebView*, gpointer data) {
  // A window already being destroyed is skipped, so its end cannot raise a second close request.
  if (ShellWindow* w = the_app->find_window(window_id_of(data)); w && !w->closing) the_app->request_close(*w);
}

gboolean on_view_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return the_app->on_decide_policy(window_id_of(data), decision, type);
}

gboolean on_view_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  return the_app->on_permission_request(window_id_of(data), request);
}

// Pages never open windows of their own: new windows go through the window commands, links through the opener.
GtkWidget* on_view_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  the_app->on_web_process_ended(window_id_of(data), reason);
}

// WebKit asks for a drag's data as soon as it enters the view, long before any drop: the paths are kept
// for the release.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    // URIs that name no local file, such as a web link, convert to null and are skipped, so the
    // list can be shorter than the drag's or even empty.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  the_app->on_drag_paths(window_id_of(user), context, std::move(paths), time);
}

gboolean on_view_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
  return the_app->on_drag_drop(window_id_of(user), view, context, x, y, time);
}

// FALSE leaves the motion to the view as well, which still has to answer the drag source.
gboolean on_view_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  the_app->on_drag_motion(window_id_of(user), x, y, false);
  return FALSE;
}

void on_view_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) { the_app->on_drag_leave(window_id_of(user)); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return the_app->automation_view(); }

// data is the address of the application's context_, registered in init, so that member must
// outlive the web context's signals. The session keeps its own reference to the info, hence the
// unref here.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* context = static_cast<AppContext*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context->package.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(context->package.major),
                                      static_cast<guint64>(context->package.minor),
                                      static_cast<guint64>(context->package.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// GLib calls this from the main loop and not in signal context, so ordinary code may run here. The
// source stays installed: if an exit request is held, a second SIGTERM or SIGINT asks again.
gboolean on_terminate_signal(gpointer) {
  the_app->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The invoke key is made once per application, before any window exists. create_window puts it
// into each bridge script and on_page_message checks incoming calls against it.
GtkApp::GtkApp(AppContext context, AppBuilder::Parts parts)
    : context_(std::move(context)), parts_(std::move(parts)), invoke_key_(make_invoke_key()) {}

// Both pointers may still be null when init failed before creating them.
GtkApp::~GtkApp() {
  if (settings_) g_object_unref(settings_);
  if (web_context_) g_object_unref(web_context_);
  the_app = nullptr;
}

// The order matters. GTK must be up before any widget or WebKit object, the_app must be set before
// a trampoline can fire, and schemes and settings must be in place before the first view is
// created.
Result<void> GtkApp::init() {
  if (the_app) return fail("only one application per process");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  the_app = this;
  // Before any WebKit object: the probe opens and closes an EGL display of its own.
  const bool cpu_rendering = choose_cpu_rendering();
  painting_ = cpu_rendering ? "cpu" : "gpu";

  {
    // Read at start, while the link still names the program that was launched; finish relies on
    // the recorded path for a restart. If the link cannot be read, nothing is recorded.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) record_install_location(exe);
  }
  // Only the updater needs shared state set up at this point; the other plugins are passed over.
  for (Plugin p : parts_.plugins) {
    if (p != Plugin::UPDATER) continue;
    auto host = std::make_shared<UpdaterHost>();
    host->version = context_.package.version;
    host->pubkey = updater_pubkey(context_.updater.pubkey);
    states().manage(std::move(host));
  }

  const auto data_dir = app_data_dir();
  const auto cache_home = xdg_cache_home();
  // With a cache home of /home/u/.cache and the identifier org.example this gives
  // /home/u/.cache/org.example/webview. Without a data directory, storage goes beside it to
  // webview-data, so it is still kept apart from the cache.
  const std::string cache_dir =
      (cache_home ? *cache_home : std::filesystem::temp_directory_path()).string() + "/" +
      context_.package.identifier + "/webview";
  const std::string storage_dir = data_dir ? (*data_dir / "webview").string() : cache_dir + "-data";
  // One data manager for every window: one origin, one local storage, so storage events reach them all.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", storage_dir.c_str(),
                                                                    "base-cache-directory", cache_dir.c_str(),
                                                                    nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The web context holds its own reference to the data manager.
  g_object_unref(data);
  // Web processes run inside bubblewrap: a compromised renderer sees no more of the system than it needs.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  save_downloads_in_download_folder(web_context_, *this);

  // WebKit takes a plain C function pointer, so the lambdas capture nothing and reach the
  // application through the_app.
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(APP_SCHEME).c_str(),
      [](WebKitURISchemeRequest* r, gpointer) { the_app->serve_app_scheme(r); }, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(ASSET_SCHEME).c_str(),
      [](WebKitURISchemeRequest* r, gpointer) { the_app->serve_asset_scheme(r); }, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // WebKit grants custom schemes neither property by itself. Secure keeps the pages from being
  // treated as insecure content; CORS-enabled lets requests to these schemes take part in
  // cross-origin checks instead of being refused outright.
  for (std::string_view scheme : {APP_SCHEME, ASSET_SCHEME}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }

  if (parts_.launch.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), &context_);
  }

  settings_ = webkit_settings_new();
  g_object_ref_sink(settings_);
  webkit_settings_set_enable_developer_extras(settings_, parts_.launch.automation);
  // No frame reads the clipboard through the web facility; the application's pages use the bridge.
  webkit_settings_set_javascript_can_access_clipboard(settings_, FALSE);
  // Page console messages are a test aid: the product's standard output stays its own.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings_, parts_.launch.automation);
  // create_window hands this one settings object to each view, so the choice made here holds for
  // all windows.
  if (cpu_rendering) webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  set_default_icon();
  // Kept as a template because the finished script differs from window to window: create_window
  // fills in the label.
  bridge_script_template_ = std::string(bridge_script_source());
  g_unix_signal_add(SIGTERM, on_terminate_signal, nullptr);
  g_unix_signal_add(SIGINT, on_terminate_signal, nullptr);
  return {};
}

// The probe runs only for AUTO, so a forced choice never opens an EGL display. A value that cannot
// be parsed is reported and then treated as AUTO.
bool GtkApp::choose_cpu_rendering() {
  const char* forced = std::getenv(RENDERING_ENV);
  auto choice = parse_rendering_choice(forced);
  if (!choice) {
    g_warning("%s=%s is none of cpu, gpu or auto; choosing by the OpenGL found", RENDERING_ENV, forced);
    choice = RenderingChoice::AUTO;
  }
  std::optional<GlProbe> probe;
  if (*choice == RenderingChoice::AUTO) probe = probe_gl();
  // The probe result has three states: true for software, false for a GPU, and empty when nothing
  // answered or no probe was run. use_cpu_rendering weighs it against the choice.
  const bool cpu = use_cpu_rendering(*choice, probe ? std::optional<bool>(probe->software) : std::nullopt);
  g_info("web views paint on the %s (%s)", cpu ? "CPU" : "GPU",
         *choice != RenderingChoice::AUTO ? RENDERING_ENV : probe ? probe->what.c_str() : "no OpenGL found");
  return cpu;
}

void GtkApp::set_default_icon() {
  // The window icon is the interface's own site icon, decoded once.
  auto icon = serve_asset(*context_.assets, "/favicon.ico");
  // The key shows which asset was really found. Comparing it keeps another asset, served in place
  // of a missing icon, from being fed to the image decoder.
  if (!icon || icon->key != "/favicon.ico") return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A failed write closes the loader by itself, so skipping the close through && is fine. The
  // close matters after a good write, since only then is the image complete.
  const bool decoded =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  if (decoded) {
    // The pixbuf belongs to the loader. GTK takes its own reference, so the loader can be released
    // afterwards.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
  }
  g_object_unref(loader);
}

std::string GtkApp::page_url(const std::string& path) const { return context_.origin + "/" + path; }

// Creates a window in three stages: checks, registration, widgets. The checks come first so that a
// refused window leaves no trace. Registration comes before the widgets because signal handlers
// find the window by id. The returned pointer is owned by windows_ and is valid only until
// on_window_destroyed erases the entry.
Result<ShellWindow*> GtkApp::create_window(const WindowConfig& config) {
  if (!valid_window_label(config.label)) return fail("invalid window label");
  if (find_window(config.label)) return fail("a window with label `" + config.label + "` already exists");
  auto page = window_page_path(config.url, context_.origin);
  if (!page) return page.failure();

  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  // Ids only count up, so a signal or queued script that still carries a closed window's id cannot
  // reach a newer window.
  w->id = next_window_++;
  w->label = config.label;
  windows_[w->id] = std::move(owned);
  {
    // open_labels_ repeats the labels under a mutex so that window_exists need not touch windows_,
    // which is used without a lock and so belongs to the main thread. Both must be updated
    // together, here and in on_window_destroyed.
    std::lock_guard lock(open_labels_mutex_);
    open_labels_.insert(w->label);
  }

  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, MESSAGE_HANDLER, nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::vornale", G_CALLBACK(PageMessage::received),
                   window_data(w->id));
  // The label is written into the script, so each window needs a script and a content manager of
  // its own.
  const std::string script = bridge_script(bridge_script_template_, invoke_key_, w->label, context_.origin,
                                           context_.package.version, painting_);
  // The key goes only into the application's own documents: WebKit injects nothing into other origins.
  const std::string own_pages = context_.origin + "/*";
  const gchar* const allow_list[] = {own_pages.c_str(), nullptr};
  // Document start puts the bridge in place before the page's own scripts run. Top frame only
  // means that embedded frames get neither the bridge nor the key.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);

  // The web context, content manager and automation flag can be set only at construction, so they
  // are passed here and not through setters afterwards.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->content, "settings", settings_, "is-controlled-by-automation",
                                         parts_.launch.automation ? TRUE : FALSE, nullptr));
  g_object_unref(w->content);  // the view holds it now
  if (config.background) {
    const auto& c = *config.background;
    // Colour channels of 0 to 255 become fractions: 51 turns into 0.2 and 255 into 1.0.
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), window_data(w->id));
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), window_data(w->id));
  g_signal_connect(w->view, "create", G_CALLBACK(on_view_create), window_data(w->id));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_view_decide_policy), window_data(w->id));
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_view_permission_request), window_data(w->id));
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window_data(w->id));
  // With drag_drop off, none of these handlers is connected and the view keeps its own treatment
  // of dropped files.
  if (config.drag_drop) {
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), window_data(w->id));
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_view_drag_motion), window_data(w->id));
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_view_drag_leave), window_data(w->id));
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_view_drag_drop), window_data(w->id));
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  // One bound may be given alone; the other then becomes 0, which sets no minimum. A min_width of
  // 800 by itself gives 800 by 0.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Centering wins over a given position, and a position counts only when both coordinates are
  // present.
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  else if (config.x && config.y) gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
  // The container takes over the view's floating reference, so destroying the window also releases
  // the view.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), window_data(w->id));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), window_data(w->id));
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure_event), window_data(w->id));
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), window_data(w->id));
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), window_data(w->id));

  // The page number is taken before the load starts, so w->page is valid from the beginning;
  // on_page_committed replaces it at the first commit.
  w->page = liveness_.next_page(w->id);
  webkit_web_view_load_uri(w->view, page_url(*page).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // The view has been shown in either case, so a window created hidden needs only its own widget
  // shown later.
  if (config.visible) {
    if (config.focus) gtk_widget_show(w->window);
    else {
      // Must be set before the window is shown, since it governs whether mapping the window takes
      // the focus.
      gtk_window_set_focus_on_map(win, FALSE);
      gtk_widget_show(w->window);
    }
  }
  return w;
}

// Labels are unique among open windows because create_window refuses a duplicate, so the first
// match is the only one.
ShellWindow* GtkApp::find_window(std::string_view label) {
  for (auto& [id, w] : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// Null is an ordinary result here: ids arrive from signals and queued scripts that may outlast
// their window, so callers must check.
ShellWindow* GtkApp::find_window(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

ShellWindow* GtkApp::find_window(WebKitWebView* view) {
  for (auto& [id, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

void GtkApp::window_event(WindowEventKind kind, const std::string& label) {
  if (parts_.window_event) parts_.window_event(*this, WindowEvent{kind, label});
}

// A reload and the very first load count as new pages too. Scripts still queued under the former
// page number are dropped when evaluate_in comes to run them.
void GtkApp::on_page_committed(WindowId window) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  // A new page: the old one's channels and listeners are gone with it.
  w->page = liveness_.next_page(window);
  events_.forget(window);
}

// Checks a call in order: open window, own origin and string value, then the key inside
// parse_page_call. Only then is it routed by command name to the clipboard, framework or
// application handler. Each refusal rejects through the responder, so the page's call does not
// stay pending.
void GtkApp::on_page_message(WindowId window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The message's value is read here and nothing of it is kept: see PageResponder.
  auto responder = std::make_shared<PageResponder>(reply);
  ShellWindow* w = find_window(window);
  if (!w || w->closing) {
    responder->reject("window closed");
    return;
  }
  // The sender must be the application's own page; other origins never get the key, but check anyway.
  const char* uri = webkit_web_view_get_uri(w->view);
  // A view without an address yet gives null, which is compared as an empty address.
  if (origin_of(uri ? uri : "") != context_.origin || !jsc_value_is_string(message)) {
    responder->reject(FOREIGN_PAGE_TEXT);
    return;
  }
  gchar* text = jsc_value_to_string(message);
  auto call = parse_page_call(text ? text : "", invoke_key_);
  g_free(text);
  if (!call) {
    responder->reject(call.error());
    return;
  }
  if (is_page_clipboard_call(call->command)) return page_clipboard(call->command, call->body, responder);
  if (is_framework_command(call->command)) {
    // Having no grant at all refuses the command just as a grant that does not list it does.
    if (!context_.grant || !context_.grant->allows(w->label, call->command)) {
      responder->reject(acl_refusal_text(call->command));
      return;
    }
    framework_command(*w, call->command, call->body, responder);
    return;
  }
  Invoke invoke;
  invoke.command = call->command;
  invoke.body = std::move(call->body);
  invoke.window_label = w->label;
  // The channels are bound to the page number as well as the window, so a command that is still
  // running after a navigation cannot write into the next page.
  invoke.channels = std::make_shared<PageChannels>(*this, w->id, w->page);
  invoke.responder = responder;
  invoke.app = this;
  // The invoke is moved away, but the local shared pointer keeps the responder usable for this
  // rejection. A false result is taken to mean that no command has that name.
  if (!parts_.invoke || !parts_.invoke(std::move(invoke))) responder->reject(command_not_found_text(call->command));
}

// Scripts are grouped under a key of window and page: window 3 with page 7 gives "3:7". The added
// ";\n" keeps one script from running into the next when they are joined. Window and page are
// checked when the joined script runs, not when it is queued, because either may be gone by then.
void GtkApp::evaluate_in(WindowId window, std::uint64_t page, std::string script) {
  // Scripts for the same page that queue up back to back run as one: a busy page then pays for one script run
  // per turn of the loop, not one per channel message.
  script += ";\n";
  post_text_to_main(std::to_string(window) + ":" + std::to_string(page), std::move(script),
                    [this, window, page](std::string joined) {
                      ShellWindow* w = find_window(window);
                      if (!w || !liveness_.alive(window, page)) return;
                      webkit_web_view_evaluate_javascript(w->view, joined.c_str(), static_cast<gssize>(joined.size()),
                                                          nullptr, nullptr, nullptr, nullptr, nullptr);
                    });
}

void GtkApp::emit_text(std::optional<std::string> label, const std::string& event, const std::string& payload) {
  const std::string script = "window.__VORNALE_INTERNALS__&&window.__VORNALE_INTERNALS__.event(" +
                             nlohmann::json(event).dump() + "," + payload + ")";
  for (WindowId id : events_.listeners_of(event)) {
    ShellWindow* w = find_window(id);
    if (!w || (label && w->label != *label)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// The payload is turned into text before posting, so the caller's object need not survive the
// call. Invalid UTF-8 is replaced, where the default dump would throw.
void GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
  post_to_main([this, event = std::string(event),
                text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    emit_text(std::nullopt, event, text);
  });
}

// Works like emit, narrowed to one label. If that window is closed or does not listen by the time
// the posted call runs, nothing is sent.
void GtkApp::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  post_to_main([this, label = std::string(label), event = std::string(event),
                text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    emit_text(label, event, text);
  });
}

std::optional<std::filesystem::path> GtkApp::app_data_dir() { return app_data_dir_for(context_.package.identifier); }

std::optional<std::filesystem::path> GtkApp::resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

Result<void> GtkApp::allow_asset_directory(const std::filesystem::path& dir) {
  // The scope only says yes or no, so on refusal the path is resolved again to find the reason. A
  // missing folder yields the system's error text; a path that resolves without error is reported
  // as not being a folder.
  if (asset_scope_.allow_directory(dir)) return {};
  std::error_code ec;
  (void)std::filesystem::canonical(dir, ec);
  return fail(ec ? ec.message() + ": " + dir.string() : "not a folder: " + dir.string());
}

void GtkApp::hide_window_buttons(std::string_view) {
  // Under X11 and most Wayland compositors the title bar belongs to the window manager, which offers no way to
  // hide single buttons; the window keeps its standard decorations.
}

std::vector<AppHandle::DeclaredWindow> GtkApp::declared_windows() {
  // GTK windows have no overlay title bar, hidden title or first-mouse setting: those keep their defaults.
  std::vector<DeclaredWindow> out;
  for (const auto& w : context_.windows) {
    DeclaredWindow d;
    d.label = w.label;
    d.decorations = w.decorations;
    out.push_back(std::move(d));
  }
  return out;
}

// Answers from the locked set of labels and not from windows_, so the caller need not be on the
// main thread.
bool GtkApp::window_exists(std::string_view label) {
  std::lock_guard lock(open_labels_mutex_);
  return open_labels_.find(label) != open_labels_.end();
}

void GtkApp::reveal_in_file_manager(const std::string& path) { reveal_in_folder(path); }

// The exit is posted, not carried out here, so the caller's own work finishes first and windows
// are torn down on the main thread.
void GtkApp::request_exit(int code) {
  post_to_main([this, code] { exit_requested(code); });
}

void GtkApp::request_close(ShellWindow& w) {
  // The program hears of the request before the decision, so this event does not mean that the
  // window will close.
  window_event(WindowEventKind::CLOSE_REQUESTED, w.label);
  // A page that listens decides itself (it destroys the window unless it vetoes).
  if (events_.listening(w.id, "vornale://close-requested") && liveness_.alive(w.id, w.page)) {
    emit_text(w.label, "vornale://close-requested", "null");
    return;
  }
  destroy_window(w);
}

// The flag is set before the widget is destroyed because the destroy signal runs
// on_window_destroyed within that call. That erases the entry and frees w, so nothing may touch w
// afterwards, neither here nor in a caller.
void GtkApp::destroy_window(ShellWindow& w) {
  if (w.closing) return;
  w.closing = true;
  gtk_widget_destroy(w.window);  // the destroy signal does the rest
}

bool GtkApp::on_delete_event(WindowId window) {
  ShellWindow* w = find_window(window);
  if (!w) return FALSE;
  request_close(*w);
  return TRUE;  // destruction, if any, went through destroy_window
}

// Clears each record of the window first and reports DESTROYED last, so a handler that looks for
// the window no longer finds it.
void GtkApp::on_window_destroyed(WindowId window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // Copied because erasing the entry frees the string, while the label is still needed for the set
  // and the event.
  const std::string label = it->second->label;
  liveness_.window_gone(window);
  events_.forget(window);
  windows_.erase(it);
  {
    std::lock_guard lock(open_labels_mutex_);
    open_labels_.erase(label);
  }
  window_event(WindowEventKind::DESTROYED, label);
  // Closing the last window asks for an exit without a code. The two flags keep this from
  // happening while windows are still being created at start, or while finish is closing them.
  if (windows_.empty() && running_ && !exiting_) exit_requested(std::nullopt);
}

// GTK reports moves and resizes through the same event, often with nothing changed, so the last
// values decide which events go out. Pages get device pixels: a logical 800 by 600 at scale 2 is
// sent as 1600 by 1200.
void GtkApp::on_configure(WindowId window, int x, int y, int width, int height) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  const int scale = gtk_widget_get_scale_factor(w->window);
  if (width != w->last_width || height != w->last_height) {
    w->last_width = width;
    w->last_height = height;
    window_event(WindowEventKind::RESIZED, w->label);
    emit_text(w->label, "vornale://resize",
              nlohmann::json{{"width", width * scale}, {"height", height * scale}}.dump());
  }
  if (x != w->last_x || y != w->last_y) {
    w->last_x = x;
    w->last_y = y;
    window_event(WindowEventKind::MOVED, w->label);
    emit_text(w->label, "vornale://move", nlohmann::json{{"x", x * scale}, {"y", y * scale}}.dump());
  }
}

// The program is told of each focus change; the page gets its event only if it listens for it.
void GtkApp::on_focus(WindowId window, bool in) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  window_event(in ? WindowEventKind::FOCUSED : WindowEventKind::BLURRED, w->label);
  emit_text(w->label, "vornale://focus", in ? "true" : "false");
}

namespace {

// Files from outside the application (the page's own drags stay the page's).
bool carries_files(GdkDragContext* context) {
  // GTK knows the source widget only for drags that began inside this application.
  if (gtk_drag_get_source_widget(context)) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

}  // namespace

// The paths can arrive before or after the release. If before, they are only stored for
// on_drag_drop. If a drop is already waiting for them, it is delivered now at the remembered
// position and the drag is finished.
void GtkApp::on_drag_paths(WindowId window, GdkDragContext* context, std::vector<std::string> paths, guint time) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  w->drag.reset(context);
  w->drag_paths = std::move(paths);
  if (!w->drop_waiting) return;
  w->drop_waiting = false;
  emit_drop(*w, w->drop_x, w->drop_y);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

// One drop, at the release, with its position. The view never gets it: a drop the page does not take would
// otherwise send the window to the first file.
gboolean GtkApp::on_drag_drop(WindowId window, GtkWidget* view, GdkDragContext* context, int x, int y, guint time) {
  ShellWindow* w = find_window(window);
  if (!w || !carries_files(context)) return FALSE;
  // The stored paths count only if they came from this very drag. Otherwise they are requested
  // below and on_drag_paths completes the drop.
  if (w->drag.get() == context && !w->drag_paths.empty()) {
    emit_drop(*w, x, y);
    gtk_drag_finish(context, TRUE, FALSE, time);
    return TRUE;
  }
  // Set before the request, because the data handler carries no usable drop state of its own and
  // reads the flag and position from here.
  w->drop_waiting = true;
  w->drop_x = x;
  w->drop_y = y;
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

// Positions in the window's pixels, as the page's other window events give them.
void GtkApp::emit_drop(ShellWindow& w, int x, int y) {
  // A drop at 10, 20 on a scale 2 window is reported as 20, 40.
  const int scale = gtk_widget_get_scale_factor(w.window);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : w.drag_paths) list.push_back(nlohmann::json(p));
  // Emptied once copied into the event, so a later drop cannot deliver these files again.
  w.drag_paths.clear();
  w.drag.reset(nullptr);
  emit_text(w.label, "vornale://drag-drop",
            nlohmann::json{{"paths", list}, {"position", {{"x", x * scale}, {"y", y * scale}}}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void GtkApp::on_drag_motion(WindowId window, int x, int y, bool) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  const int scale = gtk_widget_get_scale_factor(w->window);
  emit_text(w->label, "vornale://drag-over", nlohmann::json{{"position", {{"x", x * scale}, {"y", y * scale}}}}.dump());
}

// GTK also sends drag-leave just before a drop, so to the page a leave does not by itself mean
// that the drag was abandoned.
void GtkApp::on_drag_leave(WindowId window) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  emit_text(w->label, "vornale://drag-leave", "null");
}

// Hands the driver an existing window instead of creating one: "main" if it is open, otherwise the
// first entry in the map, or null when no window is open.
WebKitWebView* GtkApp::automation_view() {
  ShellWindow* w = find_window("main");
  if (!w && !windows_.empty()) w = windows_.begin()->second.get();
  if (!w) return nullptr;
  gtk_widget_show(w->window);  // screenshots of a hidden window never finish
  return w->view;
}

// Asks the run handler before ending. A held request leaves the application running, and a later
// request may try again. An empty code, as after the last window closes, becomes exit code 0.
void GtkApp::exit_requested(std::optional<int> code) {
  if (exiting_) return;
  ExitRequest request(code);
  RunEvent event{RunEventKind::EXIT_REQUESTED, &request, 0};
  if (on_run_event_) on_run_event_(*this, event);
  if (request.held()) return;
  finish(code.value_or(0));
}

// Ends the process and does not return. exiting_ is set first so that neither the handler nor the
// closing windows can start a second exit. The EXIT event goes out while the windows still exist.
void GtkApp::finish(int code) {
  exiting_ = true;
  RunEvent event{RunEventKind::EXIT, nullptr, code};
  if (on_run_event_) on_run_event_(*this, event);
  // The widgets are gathered first because destroying one makes on_window_destroyed erase from
  // windows_, which would break a loop over that map.
  std::vector<GtkWidget*> open;
  for (auto& [id, w] : windows_) {
    w->closing = true;
    open.push_back(w->window);
  }
  for (GtkWidget* widget : open) gtk_widget_destroy(widget);
  // Flushed by hand because replacing the process image or calling _Exit would discard buffered
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  if (code == RESTART_EXIT_CODE && !parts_.launch.argv.empty()) {
    // execv needs an array of writable pointers closed by a null. They point into the stored argv
    // strings, which must stay unchanged until the call.
    std::vector<char*> args;
    for (auto& a : parts_.launch.argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The path recorded at start: after an update swapped the install folder, /proc/self/exe names the old file.
    if (install_location()) restart_installed_program(parts_.launch.argv);
    else execv("/proc/self/exe", args.data());
    // Reached only when the restart did not replace the process, since a successful exec never
    // returns.
    std::fprintf(stderr, "[shell] could not restart the console\n");
    std::_Exit(1);
  }
  std::exit(code);
}

// The handler is stored before anything else so that events raised while the windows are being
// created already reach it. Then come the windows, READY, the setup hook and the main loop, in
// that order.
void GtkApp::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  for (const WindowConfig& config : context_.windows) {
    auto created = create_window(config);
    if (!created) {
      std::fprintf(stderr, "error while running application: could not create window `%s`: %s\n",
                   config.label.c_str(), created.error().c_str());
      std::exit(101);
    }
  }
  // Set only after all declared windows exist; until then on_window_destroyed does not treat an
  // empty window list as a reason to exit.
  running_ = true;
  RunEvent ready{RunEventKind::READY, nullptr, 0};
  if (on_run_event_) on_run_event_(*this, ready);
  if (parts_.setup) {
    auto done = parts_.setup(*this);
    if (!done) {
      // The fatal line goes to the trace log as well as standard error, and the final-exit event still runs:
      // it stops the adb server that warm-up may have started.
      trace_log_line("Failed to setup app: error encountered during setup hook: " + done.error());
      // An adb start-server that warm-up began may still be bringing its server up: stopping adb before it
      // is done would leave that server behind.
      wait_for_children_named("adb", ADB_START_GRACE);
      // Makes exit_requested ignore requests while the EXIT handler runs, so the failure code
      // below stands.
      exiting_ = true;
      RunEvent exit{RunEventKind::EXIT, nullptr, SETUP_FAILED_EXIT_CODE};
      if (on_run_event_) on_run_event_(*this, exit);
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(SETUP_FAILED_EXIT_CODE);
    }
  }
  gtk_main();
  // Ordinary exits call finish from inside the loop and never come back here. This call covers a
  // loop that was left some other way, so the EXIT event is still sent.
  finish(final_code_.value_or(0));
}

// When init fails, the half-built application is destroyed on return and only its error is passed
// on.
Result<std::unique_ptr<App>> make_gtk_app(AppContext context, AppBuilder::Parts parts) {
  auto app = std::make_unique<GtkApp>(std::move(context), std::move(parts));
  auto ok = app->init();
  if (!ok) return ok.failure();
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace vornale
