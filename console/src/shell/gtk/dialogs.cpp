/*
 * Turns a page's JSON options into GTK file choosers and message boxes, and the user's response
 * back into one JSON answer. Each show function returns once the dialog is shown; a heap-allocated
 * Pending carries the callback to the "response" handler. That handler reads the result, destroys
 * the dialog, calls the callback and then frees the Pending, so a single response ends the life of
 * both.
 */
#include "shell/gtk/dialogs.hpp"

#include <string>

namespace vornale {

namespace {

using nlohmann::json;

// A missing key and a value that is not a string both give the fallback, so get() never throws on
// a wrong type. If `o` is not an object, find() returns end() and the fallback applies as well.
std::string text_of(const json& o, const char* key, const char* fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

bool flag_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name", "*").c_str());
    auto ext = f.find("extensions");
    if (ext != f.end() && ext->is_array()) {
      for (const json& e : *ext) {
        if (!e.is_string()) continue;
        // Extensions come without their dot: "png" becomes the pattern "*.png", while "*" stays as
        // it is and matches every file.
        const std::string pattern = e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void set_default_path(GtkFileChooser* chooser, const json& options, bool saving) {
  const std::string path = text_of(options, "defaultPath");
  if (path.empty()) return;
  // An existing directory is simply opened. Otherwise saving splits the path, so "/tmp/a.txt"
  // gives the folder "/tmp" and the suggested name "a.txt", while opening preselects the file
  // itself.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (saving) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    // A bare name such as "a.txt" has "." as its directory, which says nothing about where to
    // save; the chooser then keeps its own folder and only the name is filled in.
    if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Created when a dialog is shown and deleted by its response handler, which must be the last to
// touch it.
struct Pending {
  DialogDone done;
  bool multiple = false;
  int kind = 0;  // 0 file chooser, 1 message
};

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Cancelling or closing the dialog arrives with another response code and leaves the answer
  // null.
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json list = json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(std::string(static_cast<char*>(f->data)));
      // The caller owns both the list and the names in it, so each name is freed once copied and
      // the list after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
    // With `multiple` the answer is an array even when one file was chosen; without it, it is the
    // bare path.
    if (pending->multiple) answer = list;
    else if (!list.empty()) answer = list[0];
  }
  // The file names must have been read by now, since the chooser is gone after this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->done(std::move(answer));
  delete pending;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the box without pressing a button gives neither code and so counts as false.
  pending->done(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  delete pending;
}

// What open and save dialogs share: local files only, the page's filters and default path, a modal window
// whose answer goes to `done`.
void show_chooser(GtkWidget* dialog, const json& options, bool save, bool multiple, DialogDone done) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options);
  set_default_path(chooser, options, save);
  auto* pending = new Pending{std::move(done), multiple, 0};
  // Connected before the dialog is shown, so no response can come without a handler to free
  // `pending`.
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const json& options, DialogDone done) {
  const bool directory = flag_of(options, "directory");
  const bool multiple = flag_of(options, "multiple");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      text_of(options, "title", directory ? "选择文件夹" : "选择文件").c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  show_chooser(dialog, options, /*save=*/false, multiple, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const json& options, DialogDone done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(text_of(options, "title", "保存").c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // GTK itself asks before an existing file is replaced, and the accept response comes only after
  // the user agrees.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  show_chooser(dialog, options, /*save=*/true, /*multiple=*/false, std::move(done));
}

void show_message_dialog(GtkWindow* parent, const json& options, DialogDone done) {
  const std::string kind = text_of(options, "kind", "info");
  const std::string buttons = text_of(options, "buttons", "Ok");
  // An unknown kind is shown as plain information, and unknown buttons become a single OK.
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  const GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                             : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                   : GTK_BUTTONS_OK;
  // The message goes in through "%s" because this parameter is a printf format: a percent sign in
  // the page's text would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, set, "%s",
                                             text_of(options, "message").c_str());
  const std::string title = text_of(options, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new Pending{std::move(done), false, 1};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace vornale
