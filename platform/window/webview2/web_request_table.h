#pragma once
// The WebView2 shell's private protocols as plain functions: which answer a
// request of the web view gets, which bridge lines are taken, and how an
// answer is written for the web view. No COM here, so all of it is tested
// without a web view.

#include <optional>
#include <string>
#include <string_view>

#include "platform/window/web_shell.h"

namespace tovra::platform::window::wv2 {

// The address filters the web view reports requests for.
std::wstring app_request_filter();
std::wstring asset_request_filter();

// The answer to a request for `address`: the app protocol for a path of the
// own origin, a local file within the asset scope, and 403 with an empty
// body for everything else (a file outside the scope, another origin).
ProtocolResponse answer_request(const ShellConfig& config, std::string_view address);

// The header block of a response for the web view: "Name: value" lines
// joined by CRLF, the media type first.
std::string response_headers(const ProtocolResponse& response);

// A bridge message from the page: taken only from the own origin (the top
// frame's address) and only as a string.
std::optional<std::string> accept_bridge_message(std::string_view source, const std::optional<std::string>& text);

// Whether a navigation to `address` stays in the view; everything else is
// cancelled, and a user's link among it may leave through the opener.
bool stays_in_view(const ShellConfig& config, std::string_view address);

}  // namespace tovra::platform::window::wv2
