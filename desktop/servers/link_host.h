#pragma once
// The server host of a share link in the form a resolver looks up. The URL
// parser leaves the host of a non-special scheme (vless://, ss://, ...)
// opaque: an international name arrives percent-escaped and an invisible
// character slips through, and neither is a name any resolver finds.

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url/url.h"

namespace tovra::servers {

// `written` is the host as the link gives it: the URL's host with its
// percent escapes when `escaped` (decoded here once), else plain text (a
// VMess "add", a decoded legacy body; trimmed). IP literals, bracketed or not, and
// ASCII names of letters, digits, "-", "_" and "." come back as written; an
// international name comes back in its ASCII (punycode) form. Refused with a
// text that says why: a host that is not UTF-8 once decoded, one holding a
// control, blank, invisible or other character no host name may hold, and
// one that is no valid international domain name.
Result<std::string> link_server_host(std::string_view written, bool escaped);

// The server host of a URL-form link `link`, parsed as `url`: its opaque
// host through link_server_host; for a special scheme (http), the host the
// URL parser made, once the host as written in `link` passed the same
// checks (the parser's name mapping drops invisible characters silently).
Result<std::string> url_server_host(std::string_view link, const url::Url& url);

}  // namespace tovra::servers
