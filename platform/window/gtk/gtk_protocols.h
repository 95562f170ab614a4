#pragma once
// The program's private protocols on WebKitGTK: the own page's files and the
// local images of the asset scope, each request answered in place.

#include <webkit2/webkit2.h>

#include "platform/window/web_shell.h"

namespace tovra::platform::window {

// The own origin's files through the config's app protocol; 403 for any
// other address.
void serve_app_request(const ShellConfig& config, WebKitURISchemeRequest* request);
// A file of the asset scope; 403 outside it, 404 when it cannot be read.
void serve_asset_request(const ShellConfig& config, WebKitURISchemeRequest* request);

}  // namespace tovra::platform::window
