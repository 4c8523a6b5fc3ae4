/*
 * Opens, reveals and trashes files through GIO and the session bus. Each function turns the path
 * into a GFile, makes one blocking call and reports a GError through take_error. GLib objects are
 * released by hand, before the result is examined where possible.
 */
#include "commands/cloud_drive/desktop_files.hpp"

#include <gio/gio.h>

#include <string>
#include <system_error>

namespace vornale {

namespace {

// The description of a GError, freeing it.
Failure take_error(GError* error, const char* fallback) {
  // The message is copied first, since freeing the error frees it too.
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return fail(std::move(text));
}

constexpr int FILE_MANAGER_TIMEOUT_MS = 5000;

}  // namespace

Result<void> open_with_default_app(const std::filesystem::path& file) {
  GFile* f = g_file_new_for_path(file.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return take_error(error, "no application opens this file");
  return {};
}

Result<void> show_in_file_manager(const std::filesystem::path& canonical) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return take_error(error, "no session bus");
  GFile* f = g_file_new_for_path(canonical.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  const gchar* uris[] = {uri, nullptr};
  // The "^as" format reads `uris` up to its closing null. The call consumes the floating parameter
  // variant, so only the reply is released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, FILE_MANAGER_TIMEOUT_MS,
      nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) return take_error(error, "the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

Result<void> move_to_trash(const std::filesystem::path& file) {
  std::error_code ec;
  // Links are resolved, so the file they lead to is what gets trashed; a missing path already
  // fails here.
  const std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (ec) return fail(ec.message());
  GFile* f = g_file_new_for_path(canonical.c_str());
  GError* error = nullptr;
  const gboolean trashed = g_file_trash(f, nullptr, &error);
  g_object_unref(f);
  if (!trashed) return take_error(error, "the item could not be moved to the Trash");
  return {};
}

}  // namespace vornale
