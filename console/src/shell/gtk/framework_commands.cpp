// The framework's own commands ("plugin:<group>|<name>"), already cleared by the grant. They run on the main
// thread and answer at once, or when a dialog closes.
#include "dispatch/dispatcher.hpp"
#include "dispatch/invoke.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/path_commands.hpp"
#include "support/xdg_dirs.hpp"

#include <gio/gio.h>

#include <cmath>
#include <cstdlib>

namespace vornale {

namespace {

using nlohmann::json;

// Null only when the key is absent; a key that holds JSON null gives a pointer to that value, so
// callers test the type as well. The pointer leads into `body` and is valid only as long as it.
const json* field(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// No conversion takes place: a number or null under the key counts as absent, just like a missing
// key.
std::optional<std::string> text_field(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::filesystem::path> special_dir(GUserDirectory which) {
  // GLib keeps ownership of this string, so it is not freed. It is null when the desktop has no
  // such folder configured.
  const gchar* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

// A monitor as the page side expects it: physical pixels, with its work area and scale factor.
json monitor_json(GdkMonitor* monitor) {
  // GDK may know no such monitor, for example when none is marked as primary; the page then gets
  // null.
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK reports logical pixels: at scale 2 a monitor of 1920 by 1080 at x 1920 becomes 3840 by
  // 2160 at x 3840.
  auto rect = [scale](const GdkRectangle& r) {
    return json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
                {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
  };
  const char* model = gdk_monitor_get_model(monitor);
  json out = rect(g);
  // The model may be unknown, and a null pointer must not reach the string conversion.
  out["name"] = model ? json(model) : json(nullptr);
  out["workArea"] = rect(work);
  out["scaleFactor"] = static_cast<double>(scale);
  return out;
}

// Light or dark, from the GTK theme the desktop chose.
std::string desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // The preference for dark wins whatever the theme is called. Otherwise the name decides, either
  // as a theme of its own ("Adwaita-dark") or as a variant ("Adwaita:dark").
  const bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark")) ||
                    (theme && g_str_has_suffix(theme, ":dark"));
  // g_object_get returned a copy of the name, which belongs to this function and is freed after
  // its last use; g_free accepts null.
  g_free(theme);
  return dark ? "dark" : "light";
}

}  // namespace

// Asks the file manager over the session bus first and falls back to opening the parent folder. No
// outcome is returned, so a caller cannot tell whether anything appeared.
void reveal_in_folder(const std::string& path) {
  // The desktop's file manager selects the item; without one, the folder itself is opened.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus && uri) {
    // The "^as" part of the format reads a C array up to its null entry, hence the trailing
    // nullptr.
    const gchar* uris[] = {uri, nullptr};
    // The call blocks the calling thread until the reply comes, for at most 2000 ms. A timeout or
    // a bus without such a service gives a null reply, which leads to the fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
  }
  if (bus) g_object_unref(bus);
  if (!shown) {
    // Also reached when there is no session bus or the path could not be turned into a URI.
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* dir_uri = g_filename_to_uri(dir, nullptr, nullptr);
    if (dir_uri) g_app_info_launch_default_for_uri(dir_uri, nullptr, nullptr);
    g_free(dir_uri);
    g_free(dir);
  }
  g_free(uri);
}

std::optional<std::filesystem::path> GtkApp::base_directory(BaseDirectory which) {
  using B = BaseDirectory;
  const std::string& id = context_.package.identifier;
  // Keeps a missing base missing. Without the check, an unknown cache folder would turn into a
  // relative path made of `sub` alone.
  auto under = [](std::optional<std::filesystem::path> base, const std::filesystem::path& sub) {
    return base ? std::optional(*base / sub) : std::nullopt;
  };
  switch (which) {
    case B::AUDIO: return special_dir(G_USER_DIRECTORY_MUSIC);
    case B::CACHE: return xdg_cache_home();
    case B::CONFIG: return xdg_config_home();
    case B::DATA:
    // The XDG layout has a single data home, so the local variant gets the same folder; the two
    // application data cases below are paired likewise.
    case B::LOCAL_DATA: return xdg_data_home();
    case B::DOCUMENT: return special_dir(G_USER_DIRECTORY_DOCUMENTS);
    case B::DOWNLOAD: return special_dir(G_USER_DIRECTORY_DOWNLOAD);
    case B::PICTURE: return special_dir(G_USER_DIRECTORY_PICTURES);
    case B::PUBLIC: return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
    case B::VIDEO: return special_dir(G_USER_DIRECTORY_VIDEOS);
    case B::RESOURCE: return resource_dir();
    case B::TEMP: return std::filesystem::temp_directory_path();
    case B::APP_CONFIG: return under(xdg_config_home(), id);
    case B::APP_DATA:
    case B::APP_LOCAL_DATA: return app_data_dir();
    case B::APP_CACHE: return under(xdg_cache_home(), id);
    case B::APP_LOG: return under(app_data_dir(), "logs");
    case B::DESKTOP: return special_dir(G_USER_DIRECTORY_DESKTOP);
    case B::EXECUTABLE: return under(home_dir(), ".local/bin");
    case B::FONT: return under(xdg_data_home(), "fonts");
    case B::HOME: return home_dir();
    case B::RUNTIME: {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      // A relative value would depend on the process's working directory, so it counts as unset.
      if (!runtime || !g_path_is_absolute(runtime)) return std::nullopt;
      return std::filesystem::path(runtime);
    }
    case B::TEMPLATE: return special_dir(G_USER_DIRECTORY_TEMPLATES);
  }
  return std::nullopt;
}

// Splits the command into group and name and tries the groups in turn. A match answers through the
// responder and returns; a name that its group does not know falls through to the rejection at the
// end. Dialog commands hand the shared responder to a callback, which answers after this function
// has returned.
void GtkApp::framework_command(ShellWindow& caller, const std::string& command, const std::string& body_text,
                               std::shared_ptr<Responder> responder) {
  // With exceptions turned off, malformed text gives a discarded value. That is not an object, so
  // broken JSON and a bare array end in the same rejection.
  const json body = json::parse(body_text, nullptr, false);
  if (!body.is_object()) {
    responder->reject("invalid args for command " + command + ": expected an object");
    return;
  }
  // The command must start with the prefix: its length is cut off here without a look at the text.
  // "plugin:window|show" then gives the group "window" and the name "show".
  const std::string_view rest = std::string_view(command).substr(FRAMEWORK_COMMAND_PREFIX.size());
  const auto bar = rest.find('|');
  const std::string group(rest.substr(0, bar));
  // Without a bar, npos + 1 wraps to 0, so the name becomes the same text as the group.
  const std::string name(rest.substr(bar + 1));
  // Titles, labels and paths may hold bytes that are not valid UTF-8; the replace handler
  // substitutes them where dump() would otherwise throw. The lambda refers to locals, so it must
  // not outlive this call.
  auto ok = [&](const json& v) { responder->resolve(v.dump(-1, ' ', false, json::error_handler_t::replace)); };

  if (group == "app") {
    if (name == "version") return ok(context_.package.version);
    if (name == "name") return ok(context_.package.product_name);
    if (name == "identifier") return ok(context_.package.identifier);
    if (name == "supports_multiple_windows") return ok(true);
    // The console is not installed through a package manager it can detect: no bundle type.
    if (name == "bundle_type") return ok(nullptr);
    // Application-level listeners (the system back button) exist only on phones: nothing to register here.
    if (name == "register_listener" || name == "remove_listener") return ok(nullptr);
    if (name == "framework_version") {
      return ok("webkitgtk " + std::to_string(webkit_get_major_version()) + "." +
                std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
    }
  }

  if (group == "path") {
    // The lookup is passed in as a callback to base_directory(), so a folder the desktop does not
    // define arrives there as nullopt, not as an empty path.
    auto answer = path_command(name, body, [this](BaseDirectory d) { return base_directory(d); });
    if (!answer) return responder->reject(answer.error());
    return ok(*answer);
  }

  // The console hands out no framework resources (images, menus, tray icons), so closing one has nothing to do.
  if (group == "resources" && name == "close") return ok(nullptr);

  // Application menus and tray icons: the console's windows use neither, and no page creates them. The calls
  // are answered plainly instead of as unknown commands.
  if (group == "image" || group == "menu" || group == "tray")
    return responder->reject("plugin:" + group + "|" + name + " is not available in this console");

  if (group == "event") {
    auto event = text_field(body, "event");
    // Checked before the name is looked at, so every command of this group needs a non-empty
    // event.
    if (!event || event->empty()) return responder->reject("invalid args `event` for command " + command);
    // The page has to keep the id it gets here and send it back as `eventId` to stop listening.
    if (name == "listen") return ok(events_.listen(caller.id, *event));
    if (name == "unlisten") {
      const json* id = field(body, "eventId");
      // A missing id, one that is not an unsigned integer or one already removed changes nothing
      // and still gets null, so unlistening twice is no error.
      if (id && id->is_number_unsigned()) events_.unlisten(caller.id, *event, id->get<std::uint64_t>());
      return ok(nullptr);
    }
    const json* payload = field(body, "payload");
    // An event without a payload is sent with the JSON text null, so there is valid JSON to
    // deliver either way.
    const std::string text = payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
    if (name == "emit") {
      emit_text(std::nullopt, *event, text);
      return ok(nullptr);
    }
    if (name == "emit_to") {
      auto target = text_field(body, "target");
      if (!target) return responder->reject("invalid args `target` for command " + command);
      emit_text(*target, *event, text);
      return ok(nullptr);
    }
  }

  if (group == "window") {
    // Commands act on the caller's own window unless the body names another; a label that is not a
    // string counts as absent.
    const std::string label = text_field(body, "label").value_or(caller.label);
    // Answered before the lookup below, so it works even when the given label matches no window.
    if (name == "get_all_windows") {
      json labels = json::array();
      for (auto& [id, w] : windows_) labels.push_back(w->label);
      return ok(labels);
    }
    ShellWindow* w = find_window(label);
    if (!w) return responder->reject("window not found");
    GtkWindow* win = GTK_WINDOW(w->window);
    // GTK measures in logical pixels and the answers below are multiplied to physical ones: at
    // scale 2 a window 800 wide is reported as 1600.
    const int scale = gtk_widget_get_scale_factor(w->window);
    if (name == "show") {
      gtk_widget_show(w->window);
      return ok(nullptr);
    }
    if (name == "set_focus") {
      gtk_window_present(win);
      return ok(nullptr);
    }
    if (name == "minimize") {
      gtk_window_iconify(win);
      return ok(nullptr);
    }
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      return ok(nullptr);
    }
    if (name == "close") {
      // The answer goes out first because the window may be the caller's own, whose page could not
      // receive it once closed. The same order holds for "destroy" below.
      ok(nullptr);
      return request_close(*w);
    }
    if (name == "destroy") {
      ok(nullptr);
      return destroy_window(*w);
    }
    if (name == "start_dragging") {
      // The window manager carries out the move and needs a button and a pointer position. The
      // page's call brings no GDK event to read them from, so the primary button is assumed and
      // the position is asked of the pointer device.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
      return ok(nullptr);
    }
    if (name == "set_size") {
      const json* width = field(body, "width");
      const json* height = field(body, "height");
      // The limits are tested before the casts, since converting a double outside the range of int
      // is undefined. Both 1 and 16384 are accepted, and a fraction is cut off: 800.9 becomes 800.
      if (!width || !height || !width->is_number() || !height->is_number() || width->get<double>() < 1 ||
          height->get<double>() < 1 || width->get<double>() > 16384 || height->get<double>() > 16384)
        return responder->reject("invalid args for command " + command + ": width and height");
      gtk_window_resize(win, static_cast<int>(width->get<double>()), static_cast<int>(height->get<double>()));
      return ok(nullptr);
    }
    if (name == "inner_size" || name == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return ok(json{{"width", width * scale}, {"height", height * scale}});
    }
    if (name == "inner_position" || name == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      return ok(json{{"x", x * scale}, {"y", y * scale}});
    }
    if (name == "scale_factor") return ok(scale);
    if (name == "is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(win)));
    if (name == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(win)));
    if (name == "is_visible") return ok(static_cast<bool>(gtk_widget_get_visible(w->window)));
    if (name == "is_minimized") {
      // A window that has not been realized has no GdkWindow yet and counts as not minimized.
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      return ok(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    if (name == "is_decorated") return ok(static_cast<bool>(gtk_window_get_decorated(win)));
    if (name == "is_resizable") return ok(static_cast<bool>(gtk_window_get_resizable(win)));
    if (name == "title") {
      const char* title = gtk_window_get_title(win);
      // GTK returns null when no title was set; the page gets an empty string instead.
      return ok(title ? title : "");
    }
    // Null until the window is realized, so each use below tests it first: the state queries then
    // answer false and "current_monitor" answers null.
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    GdkDisplay* display = gtk_widget_get_display(w->window);
    if (name == "is_fullscreen")
      return ok(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (name == "is_always_on_top")
      return ok(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ABOVE) != 0);
    if (name == "is_closable") return ok(static_cast<bool>(gtk_window_get_deletable(win)));
    if (name == "is_enabled") return ok(static_cast<bool>(gtk_widget_get_sensitive(w->window)));
    // GTK has no switch of its own for these buttons: maximising follows resizability, minimising is always there.
    if (name == "is_maximizable") return ok(static_cast<bool>(gtk_window_get_resizable(win)));
    if (name == "is_minimizable") return ok(true);
    if (name == "theme") return ok(desktop_theme());
    if (name == "current_monitor")
      return ok(gdk_window ? monitor_json(gdk_display_get_monitor_at_window(display, gdk_window)) : json(nullptr));
    if (name == "primary_monitor") return ok(monitor_json(gdk_display_get_primary_monitor(display)));
    if (name == "available_monitors") {
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return ok(list);
    }
    if (name == "monitor_from_point") {
      const json* x = field(body, "x");
      const json* y = field(body, "y");
      // The limit applies to the absolute value because negative coordinates are legitimate: a
      // monitor may lie to the left of the origin or above it.
      if (!x || !y || !x->is_number() || !y->is_number() || std::abs(x->get<double>()) > 1e6 ||
          std::abs(y->get<double>()) > 1e6)
        return responder->reject("invalid args for command " + command + ": x and y");
      // The page gives physical pixels; GDK's monitor layout is in logical ones.
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        const int s = gdk_monitor_get_scale_factor(m);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // Each monitor's own scale is applied before the comparison: at scale 2 the point (3000,
        // 500) becomes (1500, 250), which lies in a monitor of 1920 by 1080 at the origin.
        const double px = x->get<double>() / s, py = y->get<double>() / s;
        // The right and bottom edges are excluded, so with two monitors of scale 1 side by side, x
        // 1920 belongs to the one that starts there and not to the one that ends there.
        if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) return ok(monitor_json(m));
      }
      // A point in a gap or beyond the layout is no error; the answer is null.
      return ok(nullptr);
    }
    if (name == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      // The position stays at (0, 0) when the display has no seat or pointer to ask.
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      return ok(json{{"x", x * scale}, {"y", y * scale}});
    }
    // Android activities and iOS scenes do not exist on a desktop.
    if (name == "activity_name" || name == "scene_identifier") return ok(nullptr);
  }

  if (group == "webview") {
    if (name == "create_webview_window") {
      const json* options = field(body, "options");
      // Missing options become an empty object, which leaves window_config_from_json() to decide
      // whether that is enough.
      auto config = window_config_from_json(options ? *options : json::object());
      if (!config) return responder->reject(config.error());
      auto created = create_window(*config);
      if (!created) return responder->reject(created.error());
      return ok(nullptr);
    }
    if (name == "webview_size" || name == "webview_position") {
      const std::string label = text_field(body, "label").value_or(caller.label);
      ShellWindow* w = find_window(label);
      if (!w) return responder->reject("webview not found");
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
      GtkAllocation a{};
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
      if (name == "webview_size") return ok(json{{"width", a.width * scale}, {"height", a.height * scale}});
      return ok(json{{"x", a.x * scale}, {"y", a.y * scale}});  // inside its window
    }
    if (name == "internal_toggle_devtools") {
      // The inspector exists only where developer extras are on (test runs); elsewhere this does nothing.
      const std::string label = text_field(body, "label").value_or(caller.label);
      ShellWindow* w = find_window(label);
      if (w && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(w->view))) {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
        // An inspector in a window of its own is not attached, so its web view is tested as well;
        // either one means it is open and has to be closed.
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
          webkit_web_inspector_close(inspector);
        else
          webkit_web_inspector_show(inspector);
      }
      return ok(nullptr);
    }
    if (name == "get_all_webviews") {
      json labels = json::array();
      // Views go by the label of their window, so this is the same list that "get_all_windows"
      // gives.
      for (auto& [id, w] : windows_) labels.push_back(w->label);
      return ok(labels);
    }
  }

  if (group == "dialog") {
    GtkWindow* parent = GTK_WINDOW(caller.window);
    // Holds its own copy of the responder because the dialog answers after this function has
    // returned, when `ok` and the locals it refers to are gone.
    auto answer = [responder](json v) {
      responder->resolve(v.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    const json* options = field(body, "options");
    if (name == "open") return show_open_dialog(parent, options ? *options : json::object(), answer);
    if (name == "save") return show_save_dialog(parent, options ? *options : json::object(), answer);
    // A message takes its fields from the body itself, while open and save read them from a nested
    // `options` object.
    if (name == "message") return show_message_dialog(parent, body, answer);
  }

  if (group == "opener") {
    if (name == "open_url") {
      auto url = text_field(body, "url");
      if (!url) return responder->reject("Not allowed to open url ");
      // A refusal or failure comes back as an error whose text is handed to the page as the
      // rejection.
      if (auto opened = open_with_system(*url); !opened) return responder->reject(opened.error());
      return ok(nullptr);
    }
    if (name == "reveal_item_in_dir") {
      auto path = text_field(body, "path");
      // A relative path is refused because it would be resolved against the process's working
      // directory, which the page does not know. The item must also exist now, since the file
      // manager is asked to select it.
      if (!path || !g_path_is_absolute(path->c_str()) || !g_file_test(path->c_str(), G_FILE_TEST_EXISTS))
        return responder->reject("path not found: " + path.value_or(""));
      reveal_in_folder(*path);
      return ok(nullptr);
    }
  }

  // Reached by an unknown group as well as by a known group with a name it does not handle, so no
  // command is left without an answer.
  responder->reject(command_not_found_text(command));
}

}  // namespace vornale
