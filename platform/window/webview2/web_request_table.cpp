/*
 * Decides what the web view may load, which messages from the page are accepted and which
 * navigations stay inside. Everything rests on the origin of an address: the own origin goes to
 * the app's handler, asset addresses to files within the configured scope, and the rest is
 * refused.
 */
#include "platform/window/webview2/web_request_table.h"

#include "common/text/path_text.h"
#include "common/url/url.h"
#include "platform/platform.h"

namespace tovra::platform::window::wv2 {

namespace {

std::wstring ascii_wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

std::wstring app_request_filter() { return ascii_wide(kAppOrigin) + L"/*"; }
std::wstring asset_request_filter() { return ascii_wide(kAssetOrigin) + L"/*"; }

ProtocolResponse answer_request(const ShellConfig& config, std::string_view address) {
  const ProtocolResponse refused{403, "", {}, {}};
  if (is_own_origin(address)) {
    const Result<url::Url> parsed = url::parse(address);
    if (!parsed || !config.app_protocol) return refused;
    // Only the decoded path is passed on.
    return config.app_protocol(url::percent_decode(parsed->path));
  }
  const std::optional<std::filesystem::path> file = asset_file_of(address);
  // The scope is checked before the disk is read, so a file outside it gives 403 whether or not it
  // exists; 404 is for files inside.
  if (!file || !in_asset_scope(config.asset_scope, *file)) return refused;
  Result<std::string> bytes = read_file(*file);
  if (!bytes) return {404, "", {}, {}};
  return {200, std::string(media_type_for_extension(text::shown_path(file->extension()))), std::move(*bytes), {}};
}

std::string response_headers(const ProtocolResponse& response) {
  std::string block;
  // Lines are separated, not ended, by CRLF.
  const auto add = [&block](std::string_view name, std::string_view value) {
    // A line break in a value would start a header of its own.
    if (value.find_first_of("\r\n") != std::string_view::npos) return;
    if (!block.empty()) block += "\r\n";
    block.append(name).append(": ").append(value);
  };
  if (!response.media_type.empty()) add("Content-Type", response.media_type);
  for (const auto& [name, value] : response.headers) add(name, value);
  return block;
}

std::optional<std::string> accept_bridge_message(std::string_view source, const std::optional<std::string>& text) {
  if (!text || !is_own_origin(source)) return std::nullopt;
  return *text;
}

bool stays_in_view(const ShellConfig& config, std::string_view address) {
  // The start address must match exactly, character for character.
  return is_own_origin(address) || address == config.start_address;
}

}  // namespace tovra::platform::window::wv2
