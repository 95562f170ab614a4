#include "platform/window/gtk/gtk_protocols.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/url/url.h"
#include "platform/scoped_file.h"

namespace tovra::platform::window {

namespace {

namespace fs = std::filesystem;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

void finish(WebKitURISchemeRequest* request, const ProtocolResponse& response) {
  // The body is copied into GLib memory that the stream frees.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  if (!response.media_type.empty()) webkit_uri_scheme_response_set_content_type(reply.get(), response.media_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace

void serve_app_request(const ShellConfig& config, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Result<url::Url> parsed = url::parse(uri ? uri : "");
  if (!parsed || !is_own_origin(uri)) {
    finish(request, {403, "text/plain", {}, {}});
    return;
  }
  finish(request, config.app_protocol(url::percent_decode(parsed->path)));
}

void serve_asset_request(const ShellConfig& config, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Result<url::Url> parsed = url::parse(uri ? uri : "");
  // asset://localhost/<the absolute path, percent-encoded>
  std::string path = parsed ? url::percent_decode(parsed->path) : std::string();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  fs::path file(path);
  if (!file.is_absolute()) file = fs::path("/") / file;
  // One open serves both the scope check and the read.
  ScopedFile read = parsed ? read_file_in_scope(config.asset_scope, file) : ScopedFile{};
  if (read.status == ScopedFile::Status::outside) {
    finish(request, {403, "", {}, {}});
    return;
  }
  if (read.status == ScopedFile::Status::unreadable) {
    finish(request, {404, "", {}, {}});
    return;
  }
  finish(request, {200, std::string(media_type_for_extension(file.extension().string())), std::move(read.bytes), {}});
}

}  // namespace tovra::platform::window
