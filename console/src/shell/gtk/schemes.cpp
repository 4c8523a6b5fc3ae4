// The two schemes of the web view: the application's own pages from the embedded table, and local files of
// the granted folders through the asset file-source URL.
#include "shell/asset_server.hpp"
#include "shell/content_type.hpp"
#include "shell/gtk/gtk_app_impl.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/percent.hpp"

namespace vornale {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void GtkApp::serve_app_scheme(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*context_.assets, path ? path : "/");
  if (!served) return finish_with_error(request, served.error());
  const auto size = static_cast<gint64>(served->bytes.size());
  auto* owned = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::serve_asset_scheme(WebKitURISchemeRequest* request) {
  // asset://localhost/<percent-escaped absolute path>; any other host is refused.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!url_host_is(uri ? uri : "", "localhost"))
    return finish_with_error(request, "asset protocol serves only the host localhost");
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = percent_decode(raw ? raw : "");
  if (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  auto file = asset_scope_.resolve(path);
  if (!file) return finish_with_error(request, "asset protocol not configured to allow the path: " + path);
  GFile* gfile = g_file_new_for_path(file->c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
  g_object_unref(gfile);
  if (!stream) {
    const std::string message = error ? error->message : "cannot read file";
    g_clear_error(&error);
    return finish_with_error(request, message);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(*file, ec);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
  const std::string type(content_type_for(file->string(), {}));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The application's pages read these files with fetch as well as with <img>/<video>: allow their origin only.
  // A served file is data, never active content: no type guessing, no script in a served document, and no
  // embedding by pages of other sites.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", context_.origin.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", "sandbox");
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-site");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace vornale
