// What a web view may do beyond showing the application's pages: where its top-level page may go, which
// permission requests it gets, and what happens when its web process keeps ending.
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/opener_scope.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace vornale {

namespace {

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

}  // namespace

Result<void> open_with_system(const std::string& url) {
  if (!opener_allows_url(url)) return fail("Not allowed to open url " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    const std::string message = error ? error->message : "failed";
    g_clear_error(&error);
    return fail("Failed to open url: " + message);
  }
  return {};
}

bool GtkApp::on_decide_policy(WindowId window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  ShellWindow* w = find_window(window);
  if (!w) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Frames may show anything: only the top-level page is kept on the application.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    const std::string uri = request_uri(webkit_response_policy_decision_get_request(response));
    const auto verdict = top_level_navigation_verdict(uri, context_.origin);
    if (verdict == NavigationVerdict::STAY) return false;
    webkit_policy_decision_ignore(decision);
    // A link the user followed opens in the system's handler; a script's navigation just ends here.
    if (verdict == NavigationVerdict::OPEN_EXTERNALLY && uri == w->followed_link) {
      if (auto opened = open_with_system(uri); !opened)
        std::fprintf(stderr, "[shell] %s\n", opened.error().c_str());
    } else {
      std::fprintf(stderr, "[shell] window `%s` may not leave the application for %s\n", w->label.c_str(),
                   uri.c_str());
    }
    w->followed_link.clear();
    return true;
  }

  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const std::string uri = request_uri(webkit_navigation_action_get_request(action));
  const bool followed = webkit_navigation_action_is_user_gesture(action) &&
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const std::string origin = origin_of(uri);
  const bool own = !origin.empty() && origin == context_.origin;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages never open windows of their own: a followed link goes to the system's handler.
    webkit_policy_decision_ignore(decision);
    if (followed && !own) (void)open_with_system(uri);
    return true;
  }
  // Mail and telephone links never load in a frame; hand them over at once.
  if (uri.rfind("mailto:", 0) == 0 || uri.rfind("tel:", 0) == 0) {
    webkit_policy_decision_ignore(decision);
    if (followed) (void)open_with_system(uri);
    return true;
  }
  // Which frame the navigation is for is known only at its response: remember the link the user followed.
  if (followed && !own) w->followed_link = uri;
  return false;
}

bool GtkApp::on_permission_request(WindowId, WebKitPermissionRequest* request) {
  // Clipboard reads of the web facility are refused to every frame: the application's own pages read and
  // write the clipboard through the bridge, which foreign frames never get.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return true;
  }
  return false;
}

void GtkApp::on_web_process_ended(WindowId window, WebKitWebProcessTerminationReason reason) {
  ShellWindow* w = find_window(window);
  if (!w) return;
  if (w->reloads.allow_reload(ReloadBudget::Clock::now())) {
    std::fprintf(stderr, "[shell] web process of window `%s` ended (reason %d); reloading\n", w->label.c_str(),
                 static_cast<int>(reason));
    webkit_web_view_reload(w->view);
    return;
  }
  std::fprintf(stderr, "[shell] web process of window `%s` ended %d times within %lld s; not reloading\n",
               w->label.c_str(), w->reloads.ends(), static_cast<long long>(ReloadBudget::WINDOW.count()));
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                             GTK_BUTTONS_CLOSE, "This window's page keeps crashing and is no longer reloaded.");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "The page of this window ended %d times within %lld seconds. Restart "
                                           "the console to try again.",
                                           w->reloads.ends(), static_cast<long long>(ReloadBudget::WINDOW.count()));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace vornale
