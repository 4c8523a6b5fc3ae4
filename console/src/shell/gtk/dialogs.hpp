#pragma once
// Native dialogs, shown without blocking the main loop; the answer is handed to `done` later.
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include <functional>

namespace vornale {

using DialogDone = std::function<void(nlohmann::json)>;

// {title, filters: [{name, extensions}], multiple, directory, defaultPath}: null, a path, or a list of paths.
void show_open_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done);
// {title, filters, defaultPath}: null or a path.
void show_save_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done);
// {message, title, kind: "info"|"warning"|"error", buttons: "Ok"|"OkCancel"|"YesNo"}: true for OK or yes.
void show_message_dialog(GtkWindow* parent, const nlohmann::json& options, DialogDone done);

}  // namespace vornale
