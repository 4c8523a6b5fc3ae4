// Where the downloads a page starts are saved, and how the page learns that they ended.
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/download_event.hpp"

#include <filesystem>
#include <string>

namespace vornale {

namespace {

constexpr const char* PAGE_DOWNLOAD_KEY = "vornale-page-download";

// What the shell keeps of one download until it ends; owned by the WebKitDownload (freed with it).
struct PageDownload {
  std::string url;              // what the page downloaded: the page tells its downloads apart by it
  std::string name;             // the file name the page suggested
  std::filesystem::path file;   // the reserved destination, empty until it is decided
  std::string error;            // the first reason it failed, empty while it has not
};

PageDownload& page_download(WebKitDownload* download) {
  return *static_cast<PageDownload*>(g_object_get_data(G_OBJECT(download), PAGE_DOWNLOAD_KEY));
}

// WebKit's own choice reuses the suggested name: a second download of one name (a second screenshot of one
// instance) is not kept as a file of its own, while the page tells the user it was saved. A free name is
// reserved instead, and an existing file is never overwritten.
gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  PageDownload& d = page_download(download);
  d.name = suggested ? suggested : "";
  const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  auto reserved = app.download_reservations().reserve(folder && *folder ? folder : g_get_home_dir(), d.name);
  if (!reserved) {
    d.error = reserved.error();
    webkit_download_cancel(download);
    return TRUE;
  }
  d.file = *reserved;
  gchar* uri = g_filename_to_uri(d.file.c_str(), nullptr, nullptr);
  if (!uri) {
    d.error = "Could not name " + d.file.string() + " as a file address";
    webkit_download_cancel(download);
    return TRUE;
  }
  // The reserved file was made empty for this download: WebKit replaces it, and fails on any existing file
  // without this. Set before the destination, which hands the decision over at once.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  PageDownload& d = page_download(download);
  // A reason of the shell's own comes first: the cancellation it caused only follows from it.
  if (!d.error.empty()) return;
  d.error = error && error->message && *error->message ? error->message : "The download failed";
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  PageDownload& d = page_download(download);
  const bool saved = d.error.empty();
  if (!d.file.empty()) app.download_reservations().release(d.file, !saved);
  WebKitWebView* view = webkit_download_get_web_view(download);
  ShellWindow* w = view ? app.find_window(view) : nullptr;
  if (!w) return;
  const auto payload =
      saved ? download_saved_payload(d.url, d.name, d.file) : download_failed_payload(d.url, d.name, d.error);
  app.emit_text(w->label, DOWNLOAD_ENDED_EVENT,
                payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* d = new PageDownload;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  d->url = uri ? uri : "";
  g_object_set_data_full(G_OBJECT(download), PAGE_DOWNLOAD_KEY, d,
                         [](gpointer p) { delete static_cast<PageDownload*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

}  // namespace

void save_downloads_in_download_folder(WebKitWebContext* context, GtkApp& app) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace vornale
