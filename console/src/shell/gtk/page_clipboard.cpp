// The computer clipboard for the application's own pages. The web facility is switched off for every frame
// (a foreign frame could otherwise read it); the bridge, which only the application's pages get, carries
// these two calls instead and the page's navigator.clipboard text methods use them.
#include "dispatch/invoke.hpp"
#include "shell/gtk/gtk_app_impl.hpp"

namespace vornale {

namespace {

using nlohmann::json;

void answer_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* responder = static_cast<std::shared_ptr<Responder>*>(data);
  (*responder)->resolve(json(text ? text : "").dump(-1, ' ', false, json::error_handler_t::replace));
  delete responder;
}

}  // namespace

bool is_page_clipboard_call(std::string_view command) {
  return command == PAGE_CLIPBOARD_READ || command == PAGE_CLIPBOARD_WRITE;
}

void GtkApp::page_clipboard(const std::string& command, const std::string& body_text,
                            std::shared_ptr<Responder> responder) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (command == PAGE_CLIPBOARD_READ) {
    gtk_clipboard_request_text(clipboard, answer_text, new std::shared_ptr<Responder>(std::move(responder)));
    return;
  }
  const json body = json::parse(body_text, nullptr, false);
  const auto text = body.is_object() ? body.find("text") : body.end();
  if (!body.is_object() || text == body.end() || !text->is_string())
    return responder->reject("invalid args `text` for command " + command);
  const auto& value = text->get_ref<const std::string&>();
  gtk_clipboard_set_text(clipboard, value.c_str(), static_cast<gint>(value.size()));
  responder->resolve("null");
}

}  // namespace vornale
