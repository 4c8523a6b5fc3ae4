// Where the downloads a page starts are saved.
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/download_name.hpp"

namespace vornale {

namespace {

// WebKit's own choice reuses the suggested name: a second download of one name (a second screenshot of one
// instance) is not kept as a file of its own, while the page tells the user it was saved. A free name is chosen
// instead, and an existing file is never overwritten.
gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const auto target = download_destination(folder && *folder ? folder : g_get_home_dir(), suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), nullptr);
}

}  // namespace

void save_downloads_in_download_folder(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace vornale
