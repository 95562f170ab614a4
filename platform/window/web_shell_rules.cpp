// The shell's decisions that do not depend on the OS: which addresses are the
// own page, which may leave through the external opener, which local files
// the asset protocol may serve, and the page-side glue of the bridge.

#include <algorithm>
#include <string>
#include <system_error>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/url/url.h"
#include "platform/window/web_shell.h"

namespace tovra::platform::window {

namespace fs = std::filesystem;

bool is_own_origin(std::string_view address) {
  const Result<url::Url> parsed = url::parse(address);
  if (!parsed) return false;
  static const Result<url::Url> own = url::parse(kAppOrigin);
  return parsed->scheme == own->scheme && parsed->host == own->host && !parsed->port && parsed->username.empty() &&
         parsed->password.empty();
}

bool may_open_externally(std::string_view address) {
  const Result<url::Url> parsed = url::parse(address);
  if (!parsed) return false;
  const std::string& s = parsed->scheme;
  if (s == "mailto" || s == "tel") return true;
  // A web address needs a host to be worth opening.
  return (s == "http" || s == "https") && parsed->host && !parsed->host->empty();
}

bool in_asset_scope(const std::vector<fs::path>& scope, const fs::path& file) {
  if (!file.is_absolute()) return false;
  std::error_code ec;
  const fs::path target = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(target, ec)) return false;
  for (const fs::path& folder : scope) {
    const fs::path root = fs::canonical(folder, ec);
    if (ec) continue;
    // Compare whole path elements, so "backgrounds-x" is not inside
    // "backgrounds".
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end() && t != target.end() && *r == *t; ++r, ++t) {
    }
    if (r == root.end() && t != target.end()) return true;
  }
  return false;
}

std::string_view media_type_for_extension(std::string_view extension) {
  const std::string ext = text::ascii_lower(extension);
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

WindowSize fit_window_to_work_area(const WindowSpec& spec, int area_width, int area_height) {
  WindowSize size{spec.width, spec.height};
  if (area_width > 0) size.width = std::min(size.width, area_width);
  if (area_height > 0) size.height = std::min(size.height, area_height);
  size.width = std::max(size.width, spec.min_width);
  size.height = std::max(size.height, spec.min_height);
  return size;
}

std::optional<fs::path> asset_file_of(std::string_view address) {
  const Result<url::Url> parsed = url::parse(address);
  static const Result<url::Url> own = url::parse(kAssetOrigin);
  if (!parsed || parsed->scheme != own->scheme || parsed->host != own->host || parsed->port ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return std::nullopt;
  }
  // The page encodes the whole path as one segment; the path's own leading
  // slash (a POSIX path) comes back with it.
  std::string path = url::percent_decode(parsed->path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // A share or device path (\\host\share\..., \\?\...) is never a local
  // image, and looking at one would reach out to another machine.
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return std::nullopt;
  fs::path file = text::utf8_path(path);
  if (!file.is_absolute()) return std::nullopt;
  return file;
}

std::optional<std::uint32_t> rgb_of(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return std::nullopt;
  std::uint32_t rgb = 0;
  for (const char c : colour.substr(1)) {
    const char lower = static_cast<char>(c | 0x20);
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      digit = static_cast<std::uint32_t>(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
    rgb = rgb << 4 | digit;
  }
  return rgb;
}

std::optional<std::uint64_t> clipboard_request_id(std::string_view line) {
  if (!line.starts_with(R"({"shell":)")) return std::nullopt;
  const Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const std::string* name = parsed->get_string("shell");
  const json::Value* id = parsed->as_object().find("id");
  if (!name || *name != "read_clipboard" || !id || id->kind() != json::Kind::Unsigned) return std::nullopt;
  return id->as_unsigned();
}

std::string clipboard_reply_line(std::uint64_t id, std::string_view text) {
  json::Object reply;
  reply.set("shell", "clipboard");
  reply.set("id", id);
  reply.set("text", std::string(text));
  return json::to_compact(json::Value(std::move(reply)));
}

std::string bridge_script() {
  // A page of another origin never gets this script; the shells check the
  // sender of every message besides.
  std::string script = R"js((() => {
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  const webview = window.chrome && window.chrome.webview;
  if (window.top !== window || (!webkit && !webview)) return;
  const post = webkit ? (line) => webkit.postMessage(line) : (line) => webview.postMessage(line);
  const transport = Object.freeze({ send(line) { post(String(line)); } });
  Object.defineProperty(window, '__tovraTransport', { value: transport, writable: false, configurable: false });
  Object.defineProperty(window, '__tovraAssetBase', { value: '@ASSET@/', writable: false, configurable: false });
  const waiting = new Map();
  let next = 1;
  const shell = Object.freeze({
    readClipboard() {
      return new Promise((resolve) => {
        const id = next++;
        waiting.set(id, resolve);
        post(JSON.stringify({ shell: 'read_clipboard', id }));
      });
    },
  });
  const answer = (line) => {
    let reply;
    try { reply = JSON.parse(line); } catch (e) { return; }
    const resolve = reply && waiting.get(reply.id);
    if (!resolve) return;
    waiting.delete(reply.id);
    resolve(typeof reply.text === 'string' ? reply.text : '');
  };
  Object.defineProperty(window, '__tovraShell', { value: shell, writable: false, configurable: false });
  Object.defineProperty(window, '__tovraShellReply', { value: answer, writable: false, configurable: false });
  if (webview) {
    webview.addEventListener('message', (event) => {
      if (typeof event.data !== 'string') return;
      if (event.data.startsWith('{"shell":')) answer(event.data);
      else if (typeof window.__tovraReceive === 'function') window.__tovraReceive(event.data);
    });
  }
})();)js";
  const auto put = [&script](std::string_view mark, std::string_view value) {
    script.replace(script.find(mark), mark.size(), value);
  };
  put("@HANDLER@", kBridgeHandler);
  put("@ASSET@", kAssetOrigin);
  return script;
}

}  // namespace tovra::platform::window
