/*
 * Carries results from any thread back to the calling page. A reply is wrapped in an envelope and
 * posted to the main thread, which builds the script value and drops the references taken at
 * construction. Channel messages run as script instead, and only while their page generation is
 * alive.
 */
#include "shell/gtk/page_transport.hpp"

#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/page_call.hpp"

namespace vornale {

namespace {
constexpr const char* NO_REPLY_TEXT = "internal error: the command gave no reply";
}

PageResponder::PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageResponder::~PageResponder() {
  // Once answered, the posted work owns both references, so nothing is left to release here.
  if (!answered_.exchange(true)) {
    auto* reply = reply_;
    auto* context = context_;
    post_to_main([reply, context] {
      JSCValue* v = jsc_value_new_string(context, reply_error_envelope(NO_REPLY_TEXT).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
}

void PageResponder::answer(std::string envelope) {
  // The first answer wins: a later one would use references already handed over.
  if (answered_.exchange(true)) return;
  auto* reply = reply_;
  auto* context = context_;
  // Captures the pointers rather than this, since the responder may be gone when the work runs.
  post_to_main([reply, context, envelope = std::move(envelope)] {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PageResponder::resolve(std::string json_text) { answer(reply_ok_envelope(json_text)); }

void PageResponder::reject(std::string message) { answer(reply_error_envelope(message)); }

bool PageChannels::deliver(std::uint32_t channel_id, std::uint64_t index, std::string json_text) {
  if (!app_.liveness().alive(window_, page_)) return false;
  // The JSON text is spliced in unquoted as an argument: channel 3, index 0 and {} give
  // channelMessage(3,0,{}).
  app_.evaluate_in(window_, page_,
                   "window.__VORNALE_INTERNALS__&&window.__VORNALE_INTERNALS__.channelMessage(" +
                       std::to_string(channel_id) + "," + std::to_string(index) + "," + json_text + ")");
  return true;
}

void PageChannels::end(std::uint32_t channel_id, std::uint64_t count) {
  if (!app_.liveness().alive(window_, page_)) return;
  app_.evaluate_in(window_, page_,
                   "window.__VORNALE_INTERNALS__&&window.__VORNALE_INTERNALS__.channelEnd(" +
                       std::to_string(channel_id) + "," + std::to_string(count) + ")");
}

}  // namespace vornale
