// The "app" scheme: the embedded page files, each with the content-security
// policy; a path the table does not hold is answered 404, a file that does
// not decompress 500 with the reason.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"
#include "apps/desktop/host/shell/page_files.hpp"
#include "core/platform/content_type.hpp"

namespace zavo::shell {

namespace {

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

}  // namespace

void GtkShell::Impl::register_app_scheme() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // The page is to count as a secure origin, and requests to the scheme from other origins are to
  // go through the CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // The Impl is passed as plain data with no destroy notifier, so it must outlive the requests
  // that the web context can still deliver.
  webkit_web_context_register_uri_scheme(web_context, "app", &on_app_request, this, nullptr);
}

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  const std::string origin = std::string(kPageOrigin) + "/";
  const PageFile* file = nullptr;
  // The origin is compared with its closing slash, so a longer host name that begins with the same
  // text does not match. A null URI became an empty string and ends as a 404.
  if (u.substr(0, origin.size()) == origin) {
    // Starting one character early keeps the slash: a request for "a.js" directly under the origin
    // is looked up as "/a.js".
    if (auto key = page_key_for_path(u.substr(origin.size() - 1))) file = find_page_file(context->page_files, *key);
  }
  std::string body;
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  if (!file) {
    status = 404;
    body = "Not Found\n";
  } else if (auto plain = decompress_page_file(*file); !plain) {
    status = 500;
    body = plain.error().fmt();
  } else {
    body = std::move(*plain);
    // The type follows the key of the file found, not the requested URL, so a path that maps to
    // another key still gets the type of what is served.
    type = std::string(platform::content_type_for_path(file->key));
  }
  const gsize size = body.size();
  // g_bytes_new copies the body, which is needed because WebKit may read the stream after this
  // function has returned and `body` is gone.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : status == 404 ? "Not Found" : "Error");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers are set on every answer, so the 404 and 500 texts carry the policy too.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these two calls drop only the ones made here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace zavo::shell
